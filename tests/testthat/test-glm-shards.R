# Regressions over data shards: the same fit as on the bound data
# (coefficients within 1e-10, log-likelihood within 1e-8), here and on the
# workers of a cluster, and the errors of shards that do not fit together.

shard_data <- function() {
  set.seed(3)
  n <- 900
  d <- data.frame(x = runif(n, -1, 1), g = factor(sample(c("a", "b", "c"), n, TRUE)))
  d$y <- rcmp(n, lambda = exp(1 + 0.5 * d$x + 0.3 * (d$g == "b")), nu = 1.6)
  d$yz <- ifelse(runif(n) < 0.25, 0, d$y)
  d$w <- sample(0:2, n, TRUE, prob = c(0.1, 0.6, 0.3))
  sh <- unname(split(d, rep(1:3, length.out = n)))
  # a level that only the later shards have, placed after the others
  sh[[3]]$g <- factor(ifelse(sh[[3]]$g == "c" & sh[[3]]$x > 0.5, "d", as.character(sh[[3]]$g)),
                      levels = c("d", "a", "b", "c"))
  sh
}

shard_fits <- list(
  mean = function(data, ...) cmp_glm(y ~ x + g, data = data, ...),
  rate_nu_model = function(data, ...) cmp_glm(y ~ x + g, nu = ~ x, data = data,
                                              param = "rate", ...),
  weighted_offset = function(data, ...) cmp_glm(y ~ g + offset(x / 4), data = data,
                                                weights = w, ...),
  zero_inflated = function(data, ...) cmp_glm(yz ~ x + g, zi = ~ x, data = data, ...),
  poisson_hurdle = function(data, ...) cmp_glm(yz ~ x, hurdle = ~ 1, nu = 1, data = data, ...)
)

expect_same_fit <- function(f1, f0, label) {
  expect_equal(names(coef(f1)), names(coef(f0)), label = label)
  expect_lt(max(abs(coef(f1) - coef(f0)), na.rm = TRUE), 1e-10, label = label)
  expect_lt(abs(as.numeric(logLik(f1)) - as.numeric(logLik(f0))), 1e-8, label = label)
  expect_equal(vcov(f1), vcov(f0), tolerance = 1e-6, label = label)
  expect_identical(nobs(f1), nobs(f0), label = label)
  expect_identical(f1$converged, f0$converged, label = label)
}

test_that("a fit over shards is the fit on the bound data", {
  sh <- shard_data()
  bound <- do.call(rbind, sh)
  for (nm in names(shard_fits)) {
    f0 <- shard_fits[[nm]](bound)
    f1 <- shard_fits[[nm]](sh)
    expect_same_fit(f1, f0, nm)
  }
  # the shards' passes on threads: the same bits for any number of them
  # (shards of over 4096 rows, so that they are summed in several blocks)
  big <- lapply(1:2, function(i) do.call(rbind, rep(sh, 3)))
  t1 <- cmp_glm(y ~ x + g, data = big, control = list(threads = 1))
  t4 <- cmp_glm(y ~ x + g, data = big, control = list(threads = 4))
  expect_identical(coef(t4), coef(t1))
  expect_identical(logLik(t4), logLik(t1))
  set.seed(9)
  f1 <- shard_fits$mean(sh)
  expect_identical(runif(1), {set.seed(9); runif(1)})
  f0 <- shard_fits$mean(bound)
  expect_s3_class(f1, "velmar_glm_shards")
  expect_equal(predict(f1, newdata = bound[1:5, ], type = "response"),
               predict(f0, newdata = bound[1:5, ], type = "response"), tolerance = 1e-10)
  expect_output(print(summary(f1)), "converged")
  expect_error(fitted(f1), "over shards")
  expect_error(residuals(f1), "over shards")
  expect_error(predict(f1), "newdata")
  expect_error(model.matrix(f1), "over shards")
  # an anova of nested fits over the same shards, as on the bound data
  expect_equal(anova(shard_fits$mean(sh), cmp_glm(y ~ x, data = sh))[2, "LR stat"],
               anova(f0, cmp_glm(y ~ x, data = bound))[2, "LR stat"], tolerance = 1e-8)
})

test_that("a compound Poisson regression over shards is the fit on the bound data", {
  skip_if_not_installed("pscl")
  bc <- pscl::bioChemists
  sh <- unname(split(bc, rep(1:4, length.out = nrow(bc))))
  bound <- do.call(rbind, sh)
  f0 <- suppressWarnings(gpp_glm(art ~ fem + ment, shape = ~ fem, data = bound))
  f1 <- suppressWarnings(gpp_glm(art ~ fem + ment, shape = ~ fem, data = sh))
  expect_same_fit(f1, f0, "gpp")
})

test_that("the shards' factors on the common levels, and the families as they travel", {
  f <- factor(c("b", NA, "a", "c", "b"), levels = c("b", "a", "c"))
  cases <- list(list(f, c("b", "a", "c")), list(f, c("a", "b", "c", "d")), list(f, c("c", "b")),
                list(factor(c("x", "y"), levels = c("y", "x")), c("y", "x")),
                list(c("q", NA, "p"), c("p", "q")))
  for (cs in cases)
    expect_identical(velmar:::glm_relevel(cs[[1]], cs[[2]]),
                     factor(as.character(cs[[1]]), levels = cs[[2]]))
  eta <- cbind(c(0.5, 1, 2), c(0, 0.3, -0.2), c(-1, 0, 1), c(-2, 0.5, 0))
  fams <- list(velmar:::cmp_glm_family("mean"), velmar:::cmp_glm_family("rate", 1L),
               velmar:::gpp_glm_family(2L))
  for (fam in fams) {
    back <- velmar:::glm_family_rebuild(velmar:::glm_family_message(fam))
    expect_identical(back$name, fam$name)
    e <- eta[, seq_along(fam$models), drop = FALSE]
    expect_identical(back$par(e), fam$par(e))
  }
})

test_that("shards that do not fit together end in errors that name the shard", {
  sh <- shard_data()
  bad <- sh; bad[[2]]$z <- 1
  expect_error(cmp_glm(y ~ x, data = bad), "shard 2 has other columns .*extra: z")
  bad <- sh; bad[[3]] <- bad[[3]][0, ]
  expect_error(cmp_glm(y ~ x, data = bad), "shard 3: the shard has no rows")
  bad <- sh; bad[[2]]$g <- as.character(bad[[2]]$g)
  expect_error(cmp_glm(y ~ g, data = bad), "shard 2: column 'g' is of class character")
  bad <- sh; bad[[2]] <- function() stop("the database is down")
  expect_error(cmp_glm(y ~ x, data = bad), "shard 2: the database is down")
  expect_error(cmp_glm(y ~ poly(x, 2), data = sh), "depends on the data")
  expect_error(cmp_glm(y ~ x, data = sh[[1]], cluster = list()), "cluster of the parallel")
  cl <- structure(list(), class = "cluster")
  expect_error(cmp_glm(y ~ x, data = sh[[1]], cluster = cl), "list of shards")
})

test_that("on a cluster's workers, shards given as data frames or read there", {
  cl <- tryCatch(parallel::makePSOCKcluster(2), error = function(e) NULL)
  if (is.null(cl)) skip("no local cluster could be made")
  on.exit(parallel::stopCluster(cl))
  # the workers load this velmar
  parallel::clusterCall(cl, function(p) .libPaths(c(p, .libPaths())),
                        normalizePath(.libPaths()))
  sh <- shard_data()
  bound <- do.call(rbind, sh)
  for (nm in c("mean", "rate_nu_model", "zero_inflated")) {
    f0 <- shard_fits[[nm]](bound)
    f1 <- shard_fits[[nm]](sh, cluster = cl)
    expect_same_fit(f1, f0, paste(nm, "on the cluster"))
  }
  # each worker sums its shards on its own option velmar.threads
  parallel::clusterEvalQ(cl, options(velmar.threads = 3L))
  f3 <- shard_fits$mean(sh, cluster = cl)
  parallel::clusterEvalQ(cl, options(velmar.threads = 1L))
  expect_identical(coef(f3), coef(shard_fits$mean(sh, cluster = cl)))
  parallel::clusterEvalQ(cl, options(velmar.threads = 0))
  expect_error(shard_fits$mean(sh, cluster = cl), "shard 1: 'threads' must be")
  parallel::clusterEvalQ(cl, options(velmar.threads = 1L))
  # a fit from within a function: what the formula names there reaches the
  # workers, and the fit's terms keep that function's environment
  within <- function(data, ...) {
    quarter <- function(v) v / 4
    unused <- runif(2e5)
    list(fit = cmp_glm(y ~ quarter(x) + g, data = data, ...), env = environment())
  }
  w0 <- within(bound)
  w1 <- within(sh, cluster = cl)
  expect_same_fit(w1$fit, w0$fit, "a fit within a function, on the cluster")
  expect_identical(environment(terms(w1$fit)), w1$env)
  expect_equal(predict(w1$fit, newdata = bound[1:5, ]), predict(w0$fit, newdata = bound[1:5, ]),
               tolerance = 1e-10)
  # a shard that fails on its worker, a worker lost before the fit
  bad <- c(sh[1:2], function() stop("the query failed"))
  expect_error(cmp_glm(y ~ x, data = bad, cluster = cl), "shard 3: the query failed")
  lost <- parallel::makePSOCKcluster(1)
  close(lost[[1]]$con)
  expect_error(cmp_glm(y ~ x, data = sh, cluster = lost), "could not be placed")
  # nothing stays on the workers after a fit
  expect_identical(unlist(parallel::clusterEvalQ(cl, ls(velmar:::glm_shard_store))),
                   character(0))
  expect_identical(ls(velmar:::glm_shard_store), character(0))
  skip_if_not_installed("DBI")
  skip_if_not_installed("RSQLite")
  db <- tempfile(fileext = ".sqlite")
  on.exit(unlink(db), add = TRUE)
  con <- DBI::dbConnect(RSQLite::SQLite(), db)
  all <- do.call(rbind, lapply(seq_along(sh), function(i) {
    s <- sh[[i]]
    s$g <- as.character(s$g)
    s$shard <- i
    s
  }))
  DBI::dbWriteTable(con, "counts", all)
  DBI::dbDisconnect(con)
  # each worker reads its own shard: only the query's text travels
  reader <- function(i, path) {
    force(i); force(path)
    function() {
      con <- DBI::dbConnect(RSQLite::SQLite(), path)
      on.exit(DBI::dbDisconnect(con))
      DBI::dbGetQuery(con, sprintf("SELECT y, x, g, yz FROM counts WHERE shard = %d", i))
    }
  }
  readers <- lapply(seq_along(sh), reader, path = db)
  f1 <- cmp_glm(y ~ x + g, data = readers, cluster = cl)
  f0 <- cmp_glm(y ~ x + g, data = all)
  expect_same_fit(f1, f0, "shards read by the workers")
})
