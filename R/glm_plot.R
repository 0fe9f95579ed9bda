# The diagnostic plots of the regression fits (glm_finish.R), in base
# graphics with the conventions of plot.lm (which, ask, caption): the
# hanging rootogram of the fitted law, and the randomized quantile residuals
# of Dunn and Smyth (1996) against the fitted means, on a normal QQ plot and
# as a scale-location plot, and Cook's distances.
#
# For a count y with the fitted law's distribution function F, the
# randomized quantile residual is qnorm(u) for u uniform on [F(y - 1), F(y)]:
# exactly standard normal where the law is the data's.  Where F(y - 1) is
# above 1/2 it is formed from the upper tails S(k) = P(Y > k), as
# -qnorm(s) for s = 1 - u uniform on [S(y), S(y - 1)], so that a count far
# in the upper tail keeps its residual (1 - S rounds to 1 there, and
# qnorm(1) is Inf).

# The randomized quantile residuals of fit x, one per row of the fit (zero
# weights included, as residuals() gives them): list(residuals, u, lower =
# F(y - 1), upper = F(y)), from one runif() draw of n values (so that
# set.seed() fixes them, and the draws are those of
# residuals(x, type = "quantile")).
glm_quantile_residuals <- function(x) {
  y <- x$y_fit
  par <- x$par
  p <- x$family$p
  lo <- p(y - 1, par)
  hi <- p(y, par)
  v <- stats::runif(length(y))
  r <- u <- lo + v * (hi - lo)
  up <- which(lo > 0.5)
  if (length(up)) {
    # the upper tails of the rows where F(y - 1) > 1/2, with their parameters
    par_up <- lapply(par, function(a) if (length(a) == length(y)) a[up] else a)
    s_hi <- p(y[up] - 1, par_up, lower.tail = FALSE)
    s_lo <- p(y[up], par_up, lower.tail = FALSE)
    s <- s_hi - v[up] * (s_hi - s_lo)
    r[up] <- stats::qnorm(s, lower.tail = FALSE)
    u[up] <- 1 - s
  }
  low <- setdiff(seq_along(y), up)
  r[low] <- stats::qnorm(u[low])
  names(r) <- names(x$fitted.values)
  list(residuals = r, u = u, lower = lo, upper = hi)
}

#' Diagnostic plots of count regressions
#'
#' Plots of a fit of \code{\link{cmp_glm}} or \code{\link{gpp_glm}} (with a
#' zero model or random effects too), in base graphics, chosen by
#' \code{which} as \code{\link{plot.lm}} chooses its panels:
#' \enumerate{
#'   \item the hanging rootogram: bars of the square roots of the observed
#'     frequencies of each count hanging from the curve of the square roots
#'     of the expected ones (the sums over the observations of the fitted
#'     law's probabilities), so that the misfit shows against the zero line;
#'   \item randomized quantile residuals against the fitted means (on a log
#'     axis), with a smoother;
#'   \item their normal QQ plot;
#'   \item a scale-location plot: the square root of their absolute values
#'     against the fitted means;
#'   \item Cook's distances, from \code{stats::cooks.distance(x)}, against the
#'     observation number.
#' }
#' The randomized quantile residuals (Dunn and Smyth, 1996) are
#' \eqn{\Phi^{-1}(u_i)}{qnorm(u_i)} with \eqn{u_i} drawn uniformly between
#' \eqn{F_i(y_i - 1)} and \eqn{F_i(y_i)}, \eqn{F_i} the fitted law's
#' distribution function at observation \eqn{i} (the zero-modified law of a
#' zero-inflated or hurdle fit; conditional on the modes of the random
#' effects for a mixed fit): standard normal where the model holds, so that
#' the panels read as those of a linear model.  They are one draw of R's
#' generator, shared by the panels of one call (\code{set.seed()} fixes them;
#' they are those of \code{residuals(x, type = "quantile")} after the same
#' seed, to rounding); where \eqn{F_i(y_i - 1) > 1/2} they are formed from
#' the upper tails, so that a count far in the upper tail keeps a finite
#' residual.  Observations of weight zero are left out of panels 2 to 5.
#'
#' The default, \code{which = 1:4}, fills one page of 2 x 2 panels (with
#' \code{par(mfrow = c(2, 2))}); Cook's distances (\code{which = 5}) are on
#' request, as they need the fit's influence measures (a method of
#' \code{cooks.distance} for the fit; an error where there is none).
#'
#' @param x a fit of \code{\link{cmp_glm}} or \code{\link{gpp_glm}}.
#' @param which the panels, a subset of \code{1:5} (see \sQuote{Description}).
#' @param max_count the largest count of the rootogram (default the largest
#'   count observed).
#' @param caption the panels' captions (drawn above each), a list or
#'   character vector of five, as in \code{\link{plot.lm}}.
#' @param main a title for each panel (above the caption).
#' @param sub.caption a common title: below each panel where the page holds
#'   one, else in the outer margin where there is room (\code{par("oma")});
#'   default the call's formula.
#' @param ask whether to ask before each new page (default where the panels
#'   do not fit one page of an interactive device).
#' @param id.n the number of the most extreme points labelled in panels 2 to
#'   5.
#' @param labels.id their labels (default the row names).
#' @param cex.id,cex.caption sizes of the labels and of the captions.
#' @param add.smooth whether panels 2 and 4 have a \code{\link{lowess}}
#'   smoother.
#' @param qqline whether the QQ plot has the line through its quartiles.
#' @param xlab,ylab the rootogram's axis labels.
#' @param ... further graphical arguments for \code{\link{plot.default}}.
#' @return Invisibly: with panel 1, the rootogram's frequencies, a data frame
#'   with \code{count}, \code{observed} (the sums of the prior weights) and
#'   \code{expected}; else \code{NULL}.
#' @references Dunn, P. K. and Smyth, G. K. (1996). Randomized quantile
#'   residuals. \emph{Journal of Computational and Graphical Statistics},
#'   5, 236--244.
#'
#'   Kleiber, C. and Zeileis, A. (2016). Visualizing count data regressions
#'   using rootograms. \emph{The American Statistician}, 70, 296--303.
#' @seealso \code{\link{residuals.velmar_glm}} (\code{type = "quantile"}).
#' @examples
#' data(quine, package = "MASS")
#' fit <- cmp_glm(Days ~ Eth + Sex + Age + Lrn, data = quine)
#' op <- par(mfrow = c(2, 2))
#' set.seed(1)
#' plot(fit)
#' par(op)
#' rg <- plot(fit, which = 1, max_count = 30)
#' head(rg)
#' @export
plot.velmar_glm <- function(x, which = 1:4, max_count = NULL,
                            caption = list("Hanging rootogram", "Residuals vs Fitted",
                                           "Normal Q-Q", "Scale-Location", "Cook's distance"),
                            main = "", sub.caption = NULL,
                            ask = prod(graphics::par("mfcol")) < length(which) &&
                              grDevices::dev.interactive(),
                            id.n = 3, labels.id = NULL, cex.id = 0.75, cex.caption = 1,
                            add.smooth = getOption("add.smooth"), qqline = TRUE,
                            xlab = "count", ylab = "sqrt(frequency)", ...) {
  if (!is.numeric(which) || !length(which) || anyNA(which) || any(!which %in% 1:5))
    stop("'which' must be in 1:5", call. = FALSE)
  if (!is.numeric(id.n) || length(id.n) != 1L || is.na(id.n) || id.n < 0)
    stop("'id.n' must be a single number >= 0", call. = FALSE)
  show <- rep(FALSE, 5L)
  show[which] <- TRUE
  caption <- rep_len(as.list(caption), 5L)
  if (is.null(sub.caption)) sub.caption <- glm_plot_call_label(x$call)
  one_fig <- prod(graphics::par("mfcol")) == 1L
  if (ask) {
    op <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(op))
  }
  w <- x$prior.weights
  keep <- if (is.null(w)) rep(TRUE, length(x$y_fit)) else w != 0
  if (is.null(labels.id)) labels.id <- names(x$fitted.values)
  if (is.null(labels.id)) labels.id <- as.character(seq_along(x$y_fit))
  labels.id <- labels.id[keep]
  if (any(show[2:4])) {
    mu <- x$par$mean[keep]
    r <- glm_quantile_residuals(x)$residuals[keep]
    fin <- is.finite(r)
    if (!all(fin))
      warning(sprintf("%d quantile residual%s not finite (counts the fitted law gives no probability), left out",
                      sum(!fin), if (sum(!fin) > 1L) "s" else ""), call. = FALSE)
    log_x <- all(mu[fin] > 0)
    xl <- if (log_x) "Fitted means (log scale)" else "Fitted means"
  }
  # a panel's captions and common title, as plot.lm draws them
  finish <- function(k) {
    graphics::mtext(caption[[k]], 3, 0.25, cex = cex.caption)
    if (one_fig) graphics::title(sub = sub.caption)
  }
  # the id.n points of largest |v| labelled beside them (labs: their labels)
  label <- function(px, py, v, labs) {
    n_id <- min(as.integer(id.n), length(v))
    if (n_id < 1L) return(invisible())
    i <- order(-abs(v))[seq_len(n_id)]
    graphics::text(px[i], py[i], labs[i], cex = cex.id, pos = 4, xpd = TRUE)
  }
  smooth <- function(px, py) {
    if (!isTRUE(add.smooth) || length(unique(px)) < 3L) return(invisible())
    s <- stats::lowess(if (log_x) log(px) else px, py, iter = 3)
    graphics::lines(if (log_x) exp(s$x) else s$x, s$y, col = 2, lwd = 1)
  }
  out <- NULL
  if (show[1L]) {
    out <- glm_rootogram(x, max_count, main = main, xlab = xlab, ylab = ylab, ...)
    finish(1L)
  }
  if (show[2L]) {
    graphics::plot(mu[fin], r[fin], log = if (log_x) "x" else "", xlab = xl,
                   ylab = "Randomized quantile residuals", main = main, ...)
    graphics::abline(h = 0, lty = 3, col = "gray")
    smooth(mu[fin], r[fin])
    label(mu[fin], r[fin], r[fin], labels.id[fin])
    finish(2L)
  }
  if (show[3L]) {
    qq <- stats::qqnorm(r[fin], main = main, ylab = "Randomized quantile residuals", ...)
    if (qqline) stats::qqline(r[fin], lty = 3, col = "gray50")
    label(qq$x, qq$y, r[fin], labels.id[fin])
    finish(3L)
  }
  if (show[4L]) {
    sr <- sqrt(abs(r[fin]))
    graphics::plot(mu[fin], sr, log = if (log_x) "x" else "", xlab = xl,
                   ylab = expression(sqrt("|Randomized quantile residuals|")), main = main,
                   ylim = c(0, max(sr, 0)), ...)
    smooth(mu[fin], sr)
    label(mu[fin], sr, sr, labels.id[fin])
    finish(4L)
  }
  if (show[5L]) {
    cd <- tryCatch(stats::cooks.distance(x), error = function(e)
      stop(sprintf("Cook's distances are not available for this fit: %s", conditionMessage(e)),
           call. = FALSE))
    cd <- as.vector(cd)
    n <- length(x$y_fit)
    # (padded with NA for the rows na.exclude left out of the fit)
    if (length(cd) != n && !is.null(x$na.action)) cd <- cd[-x$na.action]
    if (length(cd) != n)
      stop(sprintf("cooks.distance() gives %d values for the fit's %d observations",
                   length(cd), n), call. = FALSE)
    ids <- seq_len(n)[keep]
    cd <- cd[keep]
    ok <- is.finite(cd)
    graphics::plot(ids[ok], cd[ok], type = "h", xlab = "Obs. number",
                   ylab = "Cook's distance", main = main, ylim = c(0, max(cd[ok], 0)), ...)
    label(ids[ok], cd[ok], cd[ok], labels.id[ok])
    finish(5L)
  }
  if (!one_fig && graphics::par("oma")[3L] >= 1)
    graphics::mtext(sub.caption, outer = TRUE, cex = 1.25)
  invisible(out)
}

# The hanging rootogram of fit x up to max_count (panel 1 of plot): its
# frequencies, invisibly.
glm_rootogram <- function(x, max_count = NULL, main = "", xlab = "count",
                          ylab = "sqrt(frequency)", ...) {
  y <- x$y_fit
  w <- x$prior.weights
  if (is.null(max_count)) max_count <- max(y)
  if (!is.numeric(max_count) || length(max_count) != 1L || !is.finite(max_count) ||
      max_count < 0)
    stop("'max_count' must be a single number >= 0", call. = FALSE)
  k <- 0:floor(max_count)
  obs <- vapply(k, function(j) sum(w[y == j]), 1)
  expd <- vapply(k, function(j) sum(w * x$family$d(j, x$par)), 1)
  top <- sqrt(expd)
  bottom <- top - sqrt(obs)
  graphics::plot(range(k) + c(-0.5, 0.5), range(c(bottom, top, 0)), type = "n",
                 main = main, xlab = xlab, ylab = ylab, ...)
  graphics::rect(k - 0.4, bottom, k + 0.4, top, col = "grey80", border = "grey40")
  graphics::lines(k, top, col = "firebrick", lwd = 2)
  graphics::points(k, top, col = "firebrick", pch = 19, cex = 0.6)
  graphics::abline(h = 0, lty = 2)
  invisible(data.frame(count = k, observed = obs, expected = expd))
}

# The call's formula, as plot.lm labels a page (the call, shortened).
glm_plot_call_label <- function(cl) {
  if (is.null(cl)) return("")
  m <- match("formula", names(cl))
  if (!is.na(m)) {
    cl <- cl[c(1L, m)]
    names(cl)[2L] <- ""
  }
  cc <- deparse(cl, 80)
  nc <- nchar(cc[1L], "c")
  if (length(cc) > 1L || nc > 75L) paste(substr(cc[1L], 1L, min(75L, nc)), "...") else cc[1L]
}
