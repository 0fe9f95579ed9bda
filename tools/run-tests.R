# Runs the testthat suite against the installed package and prints a closing
# summary line; exits non-zero on any failure or error.
res <- testthat::test_dir("tests/testthat", package = "velmar",
                          load_package = "installed",
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n",
            sum(df$passed), failed, sum(df$skipped)))
if (failed > 0) quit(status = 1)
