#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/QR>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>

namespace Kestrion::ProjectiveGeometry
{
	namespace
	{
		/// RQ decomposition M = U Q (U upper triangular, Q orthonormal) through a QR decomposition
		/// of the row-reversed transpose.
		void rq(const Eigen::Matrix3d& M, Eigen::Matrix3d& U, Eigen::Matrix3d& Q)
		{
			const Eigen::Matrix3d J = Eigen::Matrix3d::Identity().rowwise().reverse();
			Eigen::HouseholderQR<Eigen::Matrix3d> qr((J * M).transpose());
			const Eigen::Matrix3d q = qr.householderQ();
			const Eigen::Matrix3d r = qr.matrixQR().triangularView<Eigen::Upper>();
			U = J * r.transpose() * J;
			Q = J * q.transpose();
		}

		/// Maps (clip x, clip y, clip w) to homogeneous pixel indices, rows downwards.
		Eigen::Matrix3d ndcToPixel(int width, int height)
		{
			Eigen::Matrix3d A;
			A << width / 2.0, 0.0, (width - 1) / 2.0, //
				0.0, -height / 2.0, (height - 1) / 2.0, //
				0.0, 0.0, 1.0;
			return A;
		}
	}

	bool decomposeProjectionMatrix(const Eigen::Matrix<double, 3, 4>& P, Eigen::Matrix3d& K, Eigen::Matrix3d& R, Eigen::Vector3d& t, bool normalise)
	{
		Eigen::Matrix3d M = P.leftCols<3>();
		Eigen::Vector3d p4 = P.col(3);
		const double det = M.determinant();
		if (!std::isfinite(det) || det == 0.0 || !p4.allFinite())
			return false;
		// P and -P are the same camera; the sign that makes det M positive yields det R = +1 once
		// K has a positive diagonal.
		if (normalise && det < 0.0)
		{
			M = -M;
			p4 = -p4;
		}
		rq(M, K, R);
		const Eigen::Vector3d signs = K.diagonal().array().sign().matrix();
		const Eigen::Matrix3d D = signs.unaryExpr([](double s) { return s == 0.0 ? 1.0 : s; }).asDiagonal();
		K = K * D;
		R = D * R;
		t = K.inverse() * p4;
		if (normalise)
			K /= K(2, 2);
		return true;
	}

	void convertOpenGlToComputerVisionProjectionMatrix(const Eigen::Matrix4d& M, int width, int height, Eigen::Matrix<double, 3, 4>& P)
	{
		Eigen::Matrix<double, 3, 4> rows;
		rows.row(0) = M.row(0);
		rows.row(1) = M.row(1);
		rows.row(2) = M.row(3);
		P = ndcToPixel(width, height) * rows;
	}

	Eigen::Matrix<double, 3, 4> convertOpenGlToComputerVisionProjectionMatrix(const Eigen::Matrix4d& M, int width, int height)
	{
		Eigen::Matrix<double, 3, 4> P;
		convertOpenGlToComputerVisionProjectionMatrix(M, width, height, P);
		return P;
	}

	void convertComputerVisionToOpenGlProjectionMatrix(const Eigen::Matrix3d& Kin, const Eigen::Matrix3d& R, const Eigen::Vector3d& t, int width, int height, double nearPlane, double farPlane, Eigen::Matrix4d& projection, Eigen::Matrix4d& modelview, bool)
	{
		const Eigen::Matrix3d K = Kin / Kin(2, 2);
		// The eye frame of OpenGL is the camera frame with y and z negated.
		const Eigen::Vector3d flip(1.0, -1.0, -1.0);
		modelview = Eigen::Matrix4d::Identity();
		modelview.block<3, 3>(0, 0) = flip.asDiagonal() * R;
		modelview.block<3, 1>(0, 3) = flip.asDiagonal() * t;

		// Pixel (u, v) of an eye point e, with camera depth z = -e.z, becomes NDC
		// x = 2 (u + 0.5) / w - 1 and y = 1 - 2 (v + 0.5) / h.
		const double w = width, h = height;
		projection.setZero();
		projection(0, 0) = 2.0 * K(0, 0) / w;
		projection(0, 1) = -2.0 * K(0, 1) / w;
		projection(0, 2) = 1.0 - 2.0 * (K(0, 2) + 0.5) / w;
		projection(1, 1) = 2.0 * K(1, 1) / h;
		projection(1, 2) = 2.0 * (K(1, 2) + 0.5) / h - 1.0;
		projection(2, 2) = -(farPlane + nearPlane) / (farPlane - nearPlane);
		projection(2, 3) = -2.0 * farPlane * nearPlane / (farPlane - nearPlane);
		projection(3, 2) = -1.0;
	}

	Eigen::Matrix4d frustumMatrix(double l, double r, double b, double t, double nearPlane, double farPlane)
	{
		Eigen::Matrix4d f = Eigen::Matrix4d::Zero();
		f(0, 0) = 2.0 * nearPlane / (r - l);
		f(0, 2) = (r + l) / (r - l);
		f(1, 1) = 2.0 * nearPlane / (t - b);
		f(1, 2) = (t + b) / (t - b);
		f(2, 2) = -(farPlane + nearPlane) / (farPlane - nearPlane);
		f(2, 3) = -2.0 * farPlane * nearPlane / (farPlane - nearPlane);
		f(3, 2) = -1.0;
		return f;
	}

	bool computeProjectionMatrix(const Eigen::Vector3d& source, const Eigen::Vector3d& c1, const Eigen::Vector3d& c2, const Eigen::Vector3d& c3, const Eigen::Vector3d& c4, int width, int height, Eigen::Matrix3d& K, Eigen::Matrix3d& R, Eigen::Vector3d& t)
	{
		const Eigen::Vector3d alongRow = c2 - c1;
		const Eigen::Vector3d alongColumn = c4 - c1;
		if (width <= 0 || height <= 0 || alongRow.norm() == 0.0 || alongColumn.norm() == 0.0)
			return false;
		const double scale = std::max(alongRow.norm(), alongColumn.norm());
		if (std::abs(alongRow.normalized().dot(alongColumn.normalized())) > 1e-6 || (c3 - (c2 + alongColumn)).norm() > 1e-6 * scale)
			return false;
		const Eigen::Vector3d x = alongRow.normalized();
		const Eigen::Vector3d y = alongColumn.normalized();
		const Eigen::Vector3d z = x.cross(y);
		const double depth = (c1 - source).dot(z);
		if (!(std::abs(depth) > 1e-9 * scale))
			return false;
		const double px = alongRow.norm() / width;
		const double py = alongColumn.norm() / height;
		Eigen::Matrix3d Kraw;
		Kraw << depth / px, 0.0, (source - c1).dot(x) / px - 0.5, //
			0.0, depth / py, (source - c1).dot(y) / py - 0.5, //
			0.0, 0.0, 1.0;
		Eigen::Matrix3d Rraw;
		Rraw << x.transpose(), y.transpose(), z.transpose();
		Eigen::Matrix<double, 3, 4> P;
		P << Kraw * Rraw, -Kraw * Rraw * source;
		// A source on the far side of the rectangle gives negative depths; decomposing brings the
		// camera into the normalised form.
		return decomposeProjectionMatrix(P, K, R, t, true);
	}

	bool reproject(const Eigen::Matrix4d& M, const Eigen::Vector2d& p, double depth, Eigen::Vector3d& source, Eigen::Vector3d& point)
	{
		// The eye is the world point that rows x, y and w of M all map to zero: the null space of
		// that 3x4 block, taken from its full QR decomposition.
		Eigen::Matrix<double, 3, 4> P;
		P << M.row(0), M.row(1), M.row(3);
		const Eigen::Matrix4d Q = P.transpose().fullPivHouseholderQr().matrixQ();
		const Eigen::Vector4d eye = Q.col(3);
		if (!eye.allFinite() || std::abs(eye.w()) < 1e-12 * eye.head<3>().norm())
			return false;
		source = eye.head<3>() / eye.w();
		// Two points of the ray in front of the eye: the pixel on the near and on the far plane.
		const Eigen::Matrix4d inverse = M.inverse();
		const Eigen::Vector2d ndc = 2.0 * p - Eigen::Vector2d::Ones();
		const Eigen::Vector4d nearPoint = inverse * Eigen::Vector4d(ndc.x(), ndc.y(), -1.0, 1.0);
		const Eigen::Vector4d farPoint = inverse * Eigen::Vector4d(ndc.x(), ndc.y(), 1.0, 1.0);
		const Eigen::Vector3d direction = farPoint.head<3>() / farPoint.w() - nearPoint.head<3>() / nearPoint.w();
		if (!direction.allFinite() || direction.norm() == 0.0)
			return false;
		point = source + depth * direction.normalized();
		return point.allFinite();
	}

	bool computeHomography2D(const std::vector<Eigen::Vector2d>& from, const std::vector<Eigen::Vector2d>& to, Eigen::Matrix3d& H)
	{
		const std::size_t n = from.size();
		if (n < 4 || to.size() != n)
			return false;
		// Points are centred and scaled first, so that the linear system is well conditioned
		// whatever the units of the coordinates.
		auto normalisation = [](const std::vector<Eigen::Vector2d>& points) {
			Eigen::Vector2d mean = Eigen::Vector2d::Zero();
			for (const auto& p : points)
				mean += p;
			mean /= double(points.size());
			double spread = 0;
			for (const auto& p : points)
				spread += (p - mean).norm();
			spread /= double(points.size());
			const double scale = spread > 0 ? std::sqrt(2.0) / spread : 1.0;
			Eigen::Matrix3d t = Eigen::Matrix3d::Identity();
			t(0, 0) = t(1, 1) = scale;
			t.topRightCorner<2, 1>() = -scale * mean;
			return t;
		};
		const Eigen::Matrix3d tFrom = normalisation(from), tTo = normalisation(to);
		Eigen::MatrixXd a(2 * n, 9);
		for (std::size_t i = 0; i < n; ++i)
		{
			const Eigen::Vector3d p = tFrom * from[i].homogeneous();
			const Eigen::Vector3d q = tTo * to[i].homogeneous();
			a.row(2 * i) << 0, 0, 0, -q.z() * p.transpose(), q.y() * p.transpose();
			a.row(2 * i + 1) << q.z() * p.transpose(), 0, 0, 0, -q.x() * p.transpose();
		}
		if (!a.allFinite())
			return false;
		const Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeFullV);
		const Eigen::VectorXd s = svd.singularValues();
		// A second vanishing singular value leaves H undetermined.
		if (s(7) <= 1e-12 * s(0))
			return false;
		const Eigen::VectorXd h = svd.matrixV().col(8);
		Eigen::Matrix3d normalised;
		normalised << h(0), h(1), h(2), h(3), h(4), h(5), h(6), h(7), h(8);
		H = tTo.inverse() * normalised * tFrom;
		return true;
	}

	namespace
	{
		bool allFinite(const std::vector<Eigen::Vector3d>& X, const std::vector<Eigen::Vector2d>& x)
		{
			for (const Eigen::Vector3d& p : X)
				if (!p.allFinite())
					return false;
			for (const Eigen::Vector2d& p : x)
				if (!p.allFinite())
					return false;
			return true;
		}

		// Solves the direct linear system of the pairs on Hartley-normalised coordinates. Fills
		// the singular values (descending) and the two best null directions mapped back to the
		// caller's coordinates. False when the input cannot form the system.
		bool solveDirectLinear(const std::vector<Eigen::Vector3d>& X, const std::vector<Eigen::Vector2d>& x, Eigen::Matrix<double, 12, 1>& sigma,
			Eigen::Matrix<double, 3, 4>& best, Eigen::Matrix<double, 3, 4>& next)
		{
			const size_t n = X.size();
			if (n < 6 || x.size() != n || !allFinite(X, x))
				return false;

			Eigen::Vector3d c3 = Eigen::Vector3d::Zero();
			Eigen::Vector2d c2 = Eigen::Vector2d::Zero();
			for (size_t i = 0; i < n; ++i)
			{
				c3 += X[i];
				c2 += x[i];
			}
			c3 /= double(n);
			c2 /= double(n);
			double d3 = 0.0;
			double d2 = 0.0;
			for (size_t i = 0; i < n; ++i)
			{
				d3 += (X[i] - c3).norm();
				d2 += (x[i] - c2).norm();
			}
			d3 /= double(n);
			d2 /= double(n);
			if (!(d3 > 0.0) || !(d2 > 0.0))
				return false;
			const double s3 = std::sqrt(3.0) / d3;
			const double s2 = std::sqrt(2.0) / d2;

			Eigen::Matrix4d T3 = Eigen::Matrix4d::Identity();
			T3.topLeftCorner<3, 3>() *= s3;
			T3.block<3, 1>(0, 3) = -s3 * c3;
			Eigen::Matrix3d T2inv = Eigen::Matrix3d::Identity();
			T2inv.topLeftCorner<2, 2>() /= s2;
			T2inv.block<2, 1>(0, 2) = c2;

			Eigen::MatrixXd A = Eigen::MatrixXd::Zero(Eigen::Index(2 * n), 12);
			for (size_t i = 0; i < n; ++i)
			{
				Eigen::Vector4d Xn;
				Xn << s3 * (X[i] - c3), 1.0;
				const Eigen::Vector2d xn = s2 * (x[i] - c2);
				const Eigen::Index r = Eigen::Index(2 * i);
				A.block<1, 4>(r, 0) = Xn.transpose();
				A.block<1, 4>(r, 8) = -xn.x() * Xn.transpose();
				A.block<1, 4>(r + 1, 4) = Xn.transpose();
				A.block<1, 4>(r + 1, 8) = -xn.y() * Xn.transpose();
			}
			// The 12 x 12 normal matrix would square the condition number; the SVD of A keeps it.
			Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeFullV);
			const Eigen::VectorXd values = svd.singularValues();
			sigma.setZero();
			sigma.head(values.size()) = values;
			auto toCamera = [&](int column) {
				const Eigen::Matrix<double, 12, 1> v = svd.matrixV().col(column);
				Eigen::Matrix<double, 3, 4> Pn;
				Pn.row(0) = v.segment<4>(0).transpose();
				Pn.row(1) = v.segment<4>(4).transpose();
				Pn.row(2) = v.segment<4>(8).transpose();
				return Eigen::Matrix<double, 3, 4>(T2inv * Pn * T3);
			};
			best = toCamera(11);
			next = toCamera(10);
			return best.allFinite() && next.allFinite();
		}

		constexpr double kDeterminedRatio = 1e-6;
	}

	bool computeProjectionMatrix(const std::vector<Eigen::Vector3d>& X, const std::vector<Eigen::Vector2d>& x, Eigen::Matrix<double, 3, 4>& P)
	{
		Eigen::Matrix<double, 12, 1> sigma;
		Eigen::Matrix<double, 3, 4> best;
		Eigen::Matrix<double, 3, 4> next;
		if (!solveDirectLinear(X, x, sigma, best, next))
			return false;
		// A second (near) null direction means a family of cameras fits the pairs.
		if (!(sigma(10) > kDeterminedRatio * sigma(0)))
			return false;
		P = best;
		return true;
	}

	bool computeProjectionMatrix(const std::vector<Eigen::Vector3d>& X, const std::vector<Eigen::Vector2d>& x, Eigen::Matrix<double, 3, 4>& P1,
		Eigen::Matrix<double, 3, 4>& P2, bool& second)
	{
		Eigen::Matrix<double, 12, 1> sigma;
		Eigen::Matrix<double, 3, 4> best;
		Eigen::Matrix<double, 3, 4> next;
		if (!solveDirectLinear(X, x, sigma, best, next))
			return false;
		if (!(sigma(9) > kDeterminedRatio * sigma(0)))
			return false;
		P1 = best;
		second = !(sigma(10) > kDeterminedRatio * sigma(0));
		if (second)
			P2 = next;
		return true;
	}

	double computeReprojectionError(const Eigen::Matrix<double, 3, 4>& P, const std::vector<Eigen::Vector3d>& X, const std::vector<Eigen::Vector2d>& x)
	{
		const size_t n = std::min(X.size(), x.size());
		if (n == 0)
			return 0.0;
		double sum = 0.0;
		for (size_t i = 0; i < n; ++i)
		{
			const Eigen::Vector3d p = P * X[i].homogeneous();
			sum += (p.hnormalized() - x[i]).squaredNorm();
		}
		return std::sqrt(sum / double(n));
	}

	double computeReprojectionError(const Eigen::Matrix3d& K, const std::vector<Eigen::Matrix3d>& rotations, const std::vector<Eigen::Vector3d>& translations,
		const std::vector<Eigen::Vector3d>& X, const std::vector<std::vector<Eigen::Vector2d>>& x, const Visibility& visible)
	{
		const size_t frames = std::min({rotations.size(), translations.size(), x.size(), size_t(visible.rows())});
		const size_t points = std::min(X.size(), size_t(visible.cols()));
		double sum = 0.0;
		size_t count = 0;
		for (size_t i = 0; i < frames; ++i)
		{
			size_t j = 0;
			for (size_t k = 0; k < points && j < x[i].size(); ++k)
			{
				if (!visible(Eigen::Index(i), Eigen::Index(k)))
					continue;
				const Eigen::Vector3d p = K * (rotations[i] * X[k] + translations[i]);
				sum += (p.hnormalized() - x[i][j]).squaredNorm();
				++count;
				++j;
			}
		}
		return count ? std::sqrt(sum / double(count)) : 0.0;
	}
}
