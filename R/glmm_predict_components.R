# Standard errors of predictions of a mixed fit whose random-effect terms
# enter other linear predictors than the mean's (nu, shape, zero models).
#
# As for terms in the mean alone (glmm_se_mean), the prediction f at a row
# is a function of the parameters phi = (beta, theta) and of the random
# effects b = Lambda(theta) u, taken at their modes u(phi).  With the
# predictors eta_m = X_m beta_m + Z_m Lambda u (Z_m: the columns of Z of
# the terms in model m), the modes solve
#   g(u, phi) = sum_k A_k s_k(eta) - u = 0,   A_k = Lambda^T Z_k^T,
# s_k the weighted scores dl/deta_k, so that
#   du/dphi = H^-1 dg/dphi,   H = I + sum_{k,l} A_k diag(C_kl) A_l^T,
# C_kl = -d2l/deta_k deta_l per row (the curvature across the models the
# random effects enter: H is the joint precision of u, one sparse matrix
# over the terms of every model, factored once, never inverted).  The
# delta method over phi (covariance V, the fit's vcov_full) and over u
# given phi (covariance H^-1) gives
#   Var f = G V G^T + a^T H^-1 a,
#   G = sum_m w_m (X_m-part + A_{r,m}^T du/dphi + Z_{r,m}^T dLambda^T u),
#   a = sum_m w_m A_{r,m},
# w_m = df/deta_m per row: 1 on the mean's predictor for type = "link",
# exp(eta_k) on predictor k for a parameter that is exp() of it, and for
# the mean (and the other parameters) the derivatives of the family's map
# from the predictors, by central differences; the mean of a zero-inflated
# law thus takes the zero model's predictor with its random effects.
# a^T H^-1 a is |L^-1 P a|^2 by sparse solves with the factor.  With no
# term kept (re.form = NA), G alone, from the fixed effects' covariance.

# df/deta_m per row (n x K) of the prediction of type at eta.
glmm_pred_weights <- function(object, eta, type, fit) {
  K <- ncol(eta)
  W <- matrix(0, nrow(eta), K)
  if (type == "link") {
    W[, 1L] <- 1
    return(W)
  }
  k <- if (type == "response") NA else object$family$types[[type]]
  if (!is.na(k)) {
    W[, k] <- fit
    return(W)
  }
  what <- if (type == "response") "mean" else type
  for (m in seq_len(K)) {
    h <- 1e-5 * pmax(1, abs(eta[, m]))
    up <- dn <- eta
    up[, m] <- eta[, m] + h
    dn[, m] <- eta[, m] - h
    W[, m] <- (object$family$par(up)[[what]] - object$family$par(dn)[[what]]) / (2 * h)
  }
  W
}

# -d2l/deta_k deta_l per row, weighted: a list over l of n x K matrices
# (column k of element l is C_kl), by central differences of the scores.
glmm_eta_curvatures <- function(object) {
  eta <- object$linear.predictors
  lapply(seq_len(ncol(eta)), function(l) {
    h <- 1e-4 * pmax(1, abs(eta[, l]))
    up <- dn <- eta
    up[, l] <- eta[, l] + h
    dn[, l] <- eta[, l] - h
    su <- object$family$eta_scores(object$y_fit, up)$scores
    sd <- object$family$eta_scores(object$y_fit, dn)$scores
    -object$prior.weights * (su - sd) / (2 * h)
  })
}

# The standard errors (see the top of the file) at the rows of d (the fit's,
# or newdata's) of the prediction whose weights W (n x K) glmm_pred_weights
# gives.
glmm_se_components <- function(object, d, newdata, sel, allow.new.levels, W) {
  est <- !is.na(object$coefficients)
  P <- sum(est)
  T <- length(object$re_theta)
  K <- length(object$models)
  pos <- cumsum(est)
  cols <- lapply(seq_len(K), function(k) {
    i <- glm_model_index(object, k)
    pos[i[est[i]]]
  })
  Xr <- lapply(seq_len(K), function(k) {
    i <- glm_model_index(object, k)
    d[[k]]$X[, est[i], drop = FALSE]
  })
  nr <- nrow(Xr[[1L]])
  # the fixed part of G
  G <- matrix(0, nr, P + T)
  for (m in seq_len(K)) if (length(cols[[m]])) G[, cols[[m]]] <- G[, cols[[m]]] + W[, m] * Xr[[m]]
  if (!any(sel)) {
    Vb <- object$vcov[est, est, drop = FALSE]
    Gb <- G[, seq_len(P), drop = FALSE]
    return(sqrt(rowSums((Gb %*% Vb) * Gb)))
  }
  V <- object$vcov_full
  if (is.null(V) || nrow(V) != P + T || anyNA(V)) return(rep(NA_real_, nr))
  rt <- object$reTrms
  Lt <- glmm_lambdat(object)
  Zt <- rt$Zt
  q <- nrow(Zt)
  u <- object$re_u
  kb <- match(glmm_b_model(object), names(object$models))
  ks <- sort(unique(kb))
  mask <- function(k, keep = TRUE) Matrix::Diagonal(x = as.double(kb == k & keep))
  # Lambda^T Z_k^T: Lambda is block-diagonal by term, each term in one model
  Ak <- lapply(seq_len(K), function(k) if (k %in% ks) mask(k) %*% Lt %*% Zt)
  C <- glmm_eta_curvatures(object)
  H <- Matrix::Diagonal(q)
  for (k in ks) for (l in ks)
    H <- H + Matrix::tcrossprod(Ak[[k]] %*% Matrix::Diagonal(x = C[[l]][, k]), Ak[[l]])
  ch <- Matrix::Cholesky(Matrix::forceSymmetric(H), perm = TRUE, LDL = FALSE, super = FALSE)
  # dg/dphi, q x (P + T)
  Xf <- lapply(seq_len(K), function(k) {
    i <- glm_model_index(object, k)
    Xk <- model.matrix.velmar_glm(object, model = k)
    Xk[, est[i], drop = FALSE]
  })
  dg <- matrix(0, q, P + T)
  for (l in seq_len(K)) {
    if (!length(cols[[l]])) next
    for (k in ks) dg[, cols[[l]]] <- dg[, cols[[l]]] - as.matrix(Ak[[k]] %*% (C[[l]][, k] * Xf[[l]]))
  }
  s <- object$prior.weights * object$family$eta_scores(object$y_fit, object$linear.predictors)$scores
  ZS <- as.matrix(Zt %*% s)
  zs <- ZS[cbind(seq_len(q), kb)]
  Dt <- lapply(seq_len(T), function(j) {
    D <- Lt
    D@x <- as.double(rt$Lind == j)
    D
  })
  for (j in seq_len(T)) {
    du <- as.vector(Matrix::crossprod(Dt[[j]], u))
    e <- lapply(ks, function(l) as.vector(Matrix::crossprod(Zt, du * (kb == l))))
    g <- as.vector(Dt[[j]] %*% zs)
    for (k in ks) for (li in seq_along(ks))
      g <- g - as.vector(Ak[[k]] %*% (C[[ks[li]]][, k] * e[[li]]))
    dg[, P + j] <- g
  }
  dudphi <- as.matrix(Matrix::solve(ch, dg, system = "A"))
  # the rows' Z (terms kept), by model, and a = sum_m w_m Lambda^T z_m
  keep_b <- glmm_b_term(object) %in% which(sel)
  Zr <- if (is.null(newdata)) Zt else glmm_zt_at(object, newdata, allow.new.levels, sel)
  Aw <- Matrix::Matrix(0, q, nr, sparse = TRUE)
  for (m in ks) {
    Zm <- mask(m, keep_b) %*% Zr
    Am <- Lt %*% Zm
    Gm <- as.matrix(Matrix::crossprod(Am, dudphi))
    for (j in seq_len(T))
      Gm[, P + j] <- Gm[, P + j] + as.vector(Matrix::crossprod(Zm, Matrix::crossprod(Dt[[j]], u)))
    G <- G + W[, m] * Gm
    Aw <- Aw + Am %*% Matrix::Diagonal(x = W[, m])
  }
  v_fix <- rowSums((G %*% V) * G)
  v_u <- numeric(nr)
  for (s0 in seq(1L, nr, by = 256L)) {
    idx <- s0:min(nr, s0 + 255L)
    y <- Matrix::solve(ch, Matrix::solve(ch, Aw[, idx, drop = FALSE], system = "P"), system = "L")
    v_u[idx] <- Matrix::colSums(y^2)
  }
  sqrt(v_fix + v_u)
}
