# The model frame with its missing values handled as stats::model.frame
# handles them, whichever way the na.action reaches it.

d <- data.frame(y = c(1, 2, NA, 4, 5, 0), x = c(0.1, NA, 0.3, 0.4, 0.5, 0.6),
                f = factor(c("a", "b", "b", "c", NA, "a")), w = c(1, 2, 1, 1, 2, 1))
d_full <- stats::na.omit(d)
d_attr <- d
attr(d_attr, "na.action") <- stats::na.exclude
keep_last <- function(object) object[nrow(object), , drop = FALSE]

frame_pair <- function(args, data) {
  ours <- as.call(c(list(quote(stats::model.frame), formula = y ~ x + f, data = quote(data),
                         weights = quote(w), drop.unused.levels = TRUE), args))
  theirs <- ours
  list(ours = velmar:::glm_model_frame(ours, data, environment()),
       theirs = eval(theirs, environment()))
}

test_that("the frame equals model.frame's for every way of giving na.action", {
  cases <- list(
    list(args = list(), data = d),
    list(args = list(), data = d_full),
    list(args = list(na.action = quote(na.omit)), data = d),
    list(args = list(na.action = quote(na.exclude)), data = d),
    list(args = list(na.action = "na.exclude"), data = d),
    list(args = list(na.action = quote(na.pass)), data = d),
    list(args = list(na.action = NULL), data = d),
    list(args = list(na.action = quote(keep_last)), data = d),
    list(args = list(na.action = quote(keep_last)), data = d_full),
    list(args = list(), data = d_attr),
    list(args = list(na.action = quote(na.fail)), data = d_full),
    list(args = list(subset = quote(x > 0.2)), data = d)
  )
  for (k in seq_along(cases)) {
    r <- frame_pair(cases[[k]]$args, cases[[k]]$data)
    expect_identical(r$ours, r$theirs, info = paste("case", k))
  }
  withr_opt <- options(na.action = "na.exclude")
  on.exit(options(withr_opt), add = TRUE)
  r <- frame_pair(list(), d)
  expect_identical(r$ours, r$theirs)
  expect_s3_class(attr(r$ours, "na.action"), "exclude")
})

test_that("na.fail still stops at missing values", {
  expect_error(frame_pair(list(na.action = quote(na.fail)), d)$ours, "missing values")
})

test_that("a fit with missing values drops their rows as glm does", {
  set.seed(3)
  n <- 200
  dd <- data.frame(y = rpois(n, 3), x = rnorm(n))
  dd$x[c(5, 50)] <- NA
  dd$y[7] <- NA
  fit <- cmp_glm(y ~ x, data = dd, na.action = na.exclude)
  ref <- cmp_glm(y ~ x, data = dd[-c(5, 7, 50), ])
  expect_equal(coef(fit), coef(ref), tolerance = 1e-12)
  expect_length(fitted(fit), n)
  expect_true(all(is.na(fitted(fit)[c(5, 7, 50)])))
})
