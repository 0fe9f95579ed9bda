# The trace of the fits (control$trace) and their progress bars: the same
# bits with either on, a line per iterate whose figures are the fit's, the
# outer steps of a mixed fit, the bars off outside interactive sessions
# unless the option velmar.progress asks for them.

quine <- MASS::quine
f_quine <- Days ~ Eth + Sex + Age + Lrn

# The numbers of the trace's lines: iteration, log-likelihood, step, largest
# gradient component.
trace_table <- function(out) {
  it <- grep("^iteration", out, value = TRUE)
  num <- regmatches(it, gregexpr("-?[0-9.]+(e[-+][0-9]+)?", it))
  data.frame(iteration = as.integer(vapply(num, `[`, "", 1L)),
             loglik = as.double(vapply(num, `[`, "", 2L)),
             step = as.double(vapply(num, `[`, "", 3L)),
             gradient = as.double(vapply(num, `[`, "", 4L)))
}

fit_parts <- function(f) f[c("coefficients", "vcov", "loglik", "gradient", "hessian",
                             "iterations", "status", "linear.predictors")]

test_that("a traced fit is the same bits, its lines the iterates of Newton's method", {
  plain <- cmp_glm(f_quine, data = quine)
  out <- capture.output(traced <- cmp_glm(f_quine, data = quine, control = list(trace = TRUE)))
  expect_identical(fit_parts(traced), fit_parts(plain))
  tab <- trace_table(out)
  # one line per iterate, the start (step 0) included, then the verdict
  expect_equal(tab$iteration, 0:plain$iterations)
  expect_equal(tab$step[1], 0)
  expect_true(all(tab$step[-1] > 0 & tab$step[-1] <= 1))
  expect_true(all(diff(tab$loglik) >= -1e-9))
  expect_equal(tail(tab$loglik, 1), plain$loglik, tolerance = 1e-9)
  expect_equal(tail(tab$gradient, 1), max(abs(plain$gradient)), tolerance = 1e-3)
  expect_match(tail(out, 1), sprintf("^converged after %d iterations: log-likelihood",
                                     plain$iterations))
  # level 2: the coefficients of each iterate, the last the fit's
  out2 <- capture.output(cmp_glm(f_quine, data = quine, control = list(trace = 2)))
  cf <- grep("^  coefficients:", out2, value = TRUE)
  expect_length(cf, plain$iterations + 1L)
  last <- as.double(strsplit(trimws(sub("coefficients:", "", tail(cf, 1))), " +")[[1]])
  expect_equal(last, unname(coef(plain)), tolerance = 1e-7)
  # off: nothing printed
  expect_silent(cmp_glm(f_quine, data = quine, control = list(trace = 0)))
})

test_that("every Newton run of a fit is traced: zero models, the compound law, threads", {
  cases <- list(
    zi = function(ctl) cmp_glm(Days ~ Sex + Age, data = quine, zi = ~ 1, control = ctl),
    gpp = function(ctl) gpp_glm(Days ~ Sex + Age, data = quine, control = ctl),
    threads = function(ctl) cmp_glm(f_quine, data = quine, control = c(ctl, threads = 3)))
  for (nm in names(cases)) {
    plain <- suppressWarnings(cases[[nm]](list()))
    out <- capture.output(traced <- suppressWarnings(cases[[nm]](list(trace = TRUE))))
    expect_identical(fit_parts(traced), fit_parts(plain), label = nm)
    verdicts <- grep(" after [0-9]+ iterations: ", out, value = TRUE)
    expect_gte(length(verdicts), 1L)
    expect_equal(sum(grepl("^iteration +0 ", out)), length(verdicts), label = nm)
  }
})

test_that("a mixed fit traces its outer steps after the fixed-effect fit", {
  skip_if_not_installed("lme4")
  grouse <- lme4::grouseticks
  f <- TICKS ~ YEAR + (1 | BROOD)
  plain <- cmp_glm(f, data = grouse, nu = 1)
  out <- capture.output(traced <- cmp_glm(f, data = grouse, nu = 1,
                                          control = list(trace = TRUE)))
  expect_identical(traced[c("coefficients", "re_theta", "loglik", "vcov_full", "re_b")],
                   plain[c("coefficients", "re_theta", "loglik", "vcov_full", "re_b")])
  verdicts <- grep(" after [0-9]+ iterations: ", out, value = TRUE)
  expect_length(verdicts, 2L)
  expect_match(verdicts[2], sprintf(" after %d iterations: ", plain$iterations))
  # the outer steps' values: the marginal log-likelihood, rising to the fit's
  second <- trace_table(out[(grep(" after ", out)[1] + 1):length(out)])
  expect_equal(second$iteration, seq(0, length.out = nrow(second)))
  expect_true(all(diff(second$loglik) >= -1e-9))
  expect_equal(tail(second$loglik, 1), plain$loglik, tolerance = 1e-6)
})

test_that("control$trace is checked", {
  for (bad in list("yes", NA, 3, -1, c(1, 2), 1.5))
    expect_error(cmp_glm(f_quine, data = quine, control = list(trace = bad)),
                 "'control\\$trace' must be TRUE, FALSE or a level 0, 1 or 2")
})

test_that("progress bars only where the session is interactive or the option asks", {
  old <- options(velmar.progress = NULL)
  on.exit(options(old))
  # tests run outside interactive sessions: no bar, nothing asked of cli
  expect_false(interactive())
  expect_false(velmar_progress_on())
  expect_null(glm_progress_bar("fit"))
  expect_null(law_progress_bar(10))
  options(velmar.progress = FALSE)
  expect_false(velmar_progress_on())
  skip_if_not_installed("cli")
  # forced: the fit's bar is moved at each iterate (shown after cli's delay),
  # and the fit is the same bits
  options(velmar.progress = TRUE)
  expect_true(velmar_progress_on())
  plain <- cmp_glm(f_quine, data = quine, control = list(threads = 1))
  shown <- cmp_glm(f_quine, data = quine)
  expect_identical(fit_parts(shown), fit_parts(plain))
  # the bridge calls the control's progress function at each iterate, with
  # the iterate's number and log-likelihood; one that jumps out is dropped
  X <- model.matrix(f_quine, quine)
  args <- list(as.double(quine$Days), NULL, list(X, NULL), list(NULL, NULL), c(1L, 0L),
               unname(coef(plain)) + 0.05)
  ctl <- list(tol = 1e-8, max_iter = 100, max_halving = 40, threads = 1)
  seen <- NULL
  counting <- function(iteration, loglik) seen <<- rbind(seen, c(iteration, loglik))
  direct <- do.call(.Call, c(list(E_velmar_cmp_glm_fit), args, list(ctl)))
  counted <- do.call(.Call, c(list(E_velmar_cmp_glm_fit), args,
                              list(c(ctl, progress = counting))))
  expect_identical(counted, direct)
  expect_equal(seen[, 1], 0:direct$iterations)
  expect_equal(seen[nrow(seen), 2], direct$loglik)
  failing <- function(iteration, loglik) {
    seen <<- iteration
    invokeRestart("abort")
  }
  expect_identical(do.call(.Call, c(list(E_velmar_cmp_glm_fit), args,
                                    list(c(ctl, progress = failing)))), direct)
  expect_equal(seen, 0)
  # the bar's update: an iterate's figures, shown at once without the delay
  options(cli.progress_show_after = 0)
  msgs <- testthat::capture_messages(local({
    bar <- glm_progress_bar("Newton's method")
    expect_true(bar(3L, -546.25))
  }))
  expect_true(any(grepl("Newton's method iteration 3, log-likelihood -546.25", msgs,
                        fixed = TRUE)))
  # the distribution passes' bar, as the bridge opens, moves and closes it
  bar <- law_progress_bar(10)
  expect_true(is.function(bar))
  expect_true(bar(4))
  expect_true(bar(-11))
})
