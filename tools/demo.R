# A short demonstration of the Conway-Maxwell-Poisson series routines,
# called through .C exactly as the package does.
library(velmar)
grid <- expand.grid(lambda = c(0.5, 2, 10), nu = c(0.5, 1, 2))
call2 <- function(name, lambda, nu) {
  r <- .C(name, lambda = as.double(lambda), nu = as.double(nu),
          NAOK = TRUE, PACKAGE = "velmar")
  c(value = r$lambda, stop = r$nu)
}
rows <- lapply(seq_len(nrow(grid)), function(i) {
  l <- grid$lambda[i]; n <- grid$nu[i]
  zl <- call2("velmar_z_ln", l, n); z <- call2("velmar_z", l, n)
  m <- call2("velmar_mean", l, n); m2 <- call2("velmar_m2", l, n)
  data.frame(lambda = l, nu = n,
             logZ = zl[["value"]], stop_logZ = zl[["stop"]],
             Z = z[["value"]], stop_Z = z[["stop"]],
             mean = m[["value"]], stop_mean = m[["stop"]],
             variance = m2[["value"]] - m[["value"]]^2, stop_m2 = m2[["stop"]])
})
print(do.call(rbind, rows), digits = 6, row.names = FALSE)
