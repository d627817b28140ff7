// Alignment of a calibration result to the phantom, its transformation between object frames, and
// the cylinder fit on a reconstructed phantom volume.
#include "calibration/ConeBeamCalibration.h"

#include "geometry/ImageFeatures.h"
#include "host/core/Log.h"
#include "host/lib/CircleFit.h"
#include "host/lib/MemImage.h"
#include "host/lib/Pose.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <cmath>
#include <cstdint>
#include <sstream>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* kCategory = "CT.Calibration";
	}

	void ConeBeamCalibration::alignResults()
	{
		const Eigen::Index d = Eigen::Index(std::min(phantomPoints.size(), calibratedPoints.size()));
		Eigen::Matrix3Xf source(3, d), target(3, d);
		for (Eigen::Index i = 0; i < d; ++i)
		{
			source.col(i) = phantomPoints[size_t(i)].cast<float>();
			target.col(i) = calibratedPoints[size_t(i)].cast<float>();
		}
		Eigen::Matrix4d T = Eigen::umeyama(source, target, true).cast<double>();
		// Widened from single precision, the rotation is orthonormal only to about 1e-7; made exact
		// again, T stays a similarity, so that every frame keeps its projections exactly.
		const Eigen::JacobiSVD<Eigen::Matrix3d> svd(T.topLeftCorner<3, 3>(), Eigen::ComputeFullU | Eigen::ComputeFullV);
		if (svd.singularValues().allFinite() && svd.singularValues().minCoeff() > 0.0)
			T.topLeftCorner<3, 3>() = svd.singularValues().mean() * svd.matrixU() * svd.matrixV().transpose();
		transformResults(T);
		if (verbosity > 0)
		{
			Log::logLazy(Log::Info, kCategory, [&] {
				std::ostringstream text;
				text << "Alignment scale: " << std::cbrt(T.topLeftCorner<3, 3>().determinant());
				return text.str();
			});
			Log::logLazy(Log::Info, kCategory, [&] {
				double sum = 0.0;
				for (Eigen::Index i = 0; i < d; ++i)
					sum += (calibratedPoints[size_t(i)] - phantomPoints[size_t(i)]).norm();
				std::ostringstream text;
				text << "Alignment error: " << (d > 0 ? sum / double(d) : 0.0);
				return text.str();
			});
		}
	}

	void ConeBeamCalibration::transformResults(const Eigen::Matrix4d& T)
	{
		const Eigen::Matrix4d inverse = T.inverse();
		for (Eigen::Vector3d& X : calibratedPoints)
			X = (inverse * X.homogeneous()).head<3>();

		if (!optimizeDeviceParametersEnabled)
		{
			for (size_t i = 0; i < rotations.size() && i < translations.size(); ++i)
			{
				Eigen::Matrix<double, 3, 4> Rt;
				Rt << rotations[i], translations[i];
				const Eigen::Matrix<double, 3, 4> M = Rt * T;
				Eigen::Matrix3d unused;
				ProjectiveGeometry::decomposeProjectionMatrix(M, unused, rotations[i], translations[i], true);
			}
			return;
		}

		// The device model places the phantom by X -> R_M X + o (Pose::eulerToMat). Its cameras
		// times T are the model's cameras with the pose [R_M Q | R_M t_T + o] scaled by s, and a
		// uniform scaling of the whole device is the same device with every length divided by s;
		// the image lengths (detector, source-detector distance, shears) do not change with it.
		Eigen::Matrix3d Q, S;
		Eigen::Affine3d(T).computeScalingRotation(&S, &Q);
		const double s = S(0, 0);
		Vision::DeviceParameters& dp = deviceParameters;
		const Eigen::Matrix3d RM = Pose::eulerToRotation(Eigen::Vector3d(dp.reconRotX, dp.reconRotY, dp.angleStart));
		const Eigen::Vector3d o(dp.reconOffsetX, dp.reconOffsetY, dp.reconOffsetZ);
		const Eigen::Vector3d angles = Pose::matToEuler(Eigen::Matrix3d(RM * Q));
		const Eigen::Vector3d offset = (RM * T.block<3, 1>(0, 3) + o) / s;
		dp.reconRotX = angles[0];
		dp.reconRotY = angles[1];
		dp.angleStart = angles[2];
		dp.reconOffsetX = offset[0];
		dp.reconOffsetY = offset[1];
		dp.reconOffsetZ = offset[2];
		dp.sourcePatDistance /= s;
		dp.detOffsetX /= s;
		for (size_t i = 0; i < rotations.size(); ++i)
		{
			Eigen::Matrix<double, 3, 4> P;
			Vision::computeDeviceProjectionMatrices(int(i), dp, imageWidth, imageHeight, P);
			if (i >= translations.size())
				translations.resize(rotations.size(), Eigen::Vector3d::Zero());
			ProjectiveGeometry::decomposeProjectionMatrix(P, K, rotations[i], translations[i], true);
		}
		if (verbosity < 1)
			return;

		sortPoints();
		const size_t F = framePoints.size();
		std::vector<std::vector<Eigen::Vector2d>> x(F);
		Visibility V = Visibility::Zero(Eigen::Index(F), Eigen::Index(calibratedPoints.size()));
		for (size_t i = 0; i < F; ++i)
			for (const PointInfo& p : framePoints[i])
			{
				if (p.track < 0 || size_t(p.track) >= calibratedPoints.size())
				{
					if (verbosity >= 0)
						Log::log(Log::Info, kCategory, "Number of tracks and object points do not match");
					continue;
				}
				x[i].emplace_back(p.x, p.y);
				V(Eigen::Index(i), p.track) = 1;
			}
		meanReprojectionError = ProjectiveGeometry::computeReprojectionError(K, rotations, translations, calibratedPoints, x, V);
		Log::logLazy(Log::Info, kCategory, [&] {
			std::ostringstream text;
			text << "Optimized reprojection error (device parameters): " << meanReprojectionError;
			return text.str();
		});
		reprojectionErrors.push_back(meanReprojectionError);
	}

	void ConeBeamCalibration::fitCylinder(const MemImage* volume, double* radius, Eigen::Vector3d* centre, Eigen::Matrix3d* rotation, double* residual) const
	{
		if (!volume)
			return;
		const ImageDescriptor& desc = volume->descriptor();
		const int w = desc.width, h = desc.height, d = desc.slices, c = desc.channels;
		const Eigen::Vector3d spacing = desc.spacing;
		const size_t n = std::min(phantomPoints.size(), calibratedPoints.size());
		if (w < 1 || h < 1 || d < 1 || !(spacing.minCoeff() > 0.0) || !spacing.allFinite())
		{
			Log::log(Log::Error, kCategory, "Cylinder fit: the volume has no usable size or spacing");
			return;
		}

		std::vector<int> slices;
		for (size_t k = 0; k + 1 < n; ++k)
		{
			const double z = (calibratedPoints[k].z() + calibratedPoints[k + 1].z()) / 2.0;
			const double index = std::trunc(z / spacing.z() - 0.5 + d / 2.0);
			// Beads whose middle lies outside the volume have no slice to look at.
			if (!(index >= 0.0 && index < double(d)))
			{
				Log::log(Log::Warning, kCategory, "Cylinder fit: the slice between beads " + std::to_string(k) + " and " + std::to_string(k + 1) + " lies outside the volume");
				continue;
			}
			slices.push_back(int(index));
		}

		TypedImage<std::uint16_t> slice(w, h);
		TypedImage<float> magnitude(w, h), direction(w, h), edges(w, h, 1, 2);
		TypedImage<std::uint8_t> mask(w, h);
		TypedImage<unsigned short> labels(w, h);
		std::vector<Eigen::Vector3d> points3;
		for (const int s : slices)
		{
			for (int i = 0; i < h; ++i)
				for (int j = 0; j < w; ++j)
				{
					const double value = volume->valueAt(std::int64_t(c) * (j + std::int64_t(w) * (i + std::int64_t(h) * s)));
					// The low 16 bits of the truncated value, as a 16-bit copy keeps them.
					const double truncated = std::isfinite(value) ? std::trunc(value) : 0.0;
					const std::int64_t whole = std::abs(truncated) < 9.2e18 ? std::int64_t(truncated) : 0;
					slice.at(j, i) = std::uint16_t(std::uint64_t(whole) & 0xffffu);
				}
			Vision::computeGradientMagnitude(slice, magnitude, true, &direction);
			for (std::int64_t k = 0; k < std::int64_t(w) * h; ++k)
				if (!(magnitude[k] > 0.6f))
					magnitude[k] = 0.0f;
			Vision::computeSubpixelEdgeLocation(magnitude, direction, edges);
			// The labelling's foreground is the value 1.
			for (std::int64_t k = 0; k < std::int64_t(w) * h; ++k)
				mask[k] = magnitude[k] > 0.0f ? 1 : 0;
			Vision::findConnectedComponents(mask, labels, 1, 10);

			std::vector<Eigen::Vector2d> points2;
			const double zWorld = (s - 0.5 * d + 0.5) * spacing.z();
			for (int i = 0; i < h; ++i)
				for (int j = 0; j < w; ++j)
					if (labels.at(j, i) == 1)
					{
						const double x = (edges.at(j, i, 0, 0) - 0.5 * w + 0.5) * spacing.x();
						const double y = (edges.at(j, i, 0, 1) - 0.5 * h + 0.5) * spacing.y();
						points2.emplace_back(x, y);
						points3.emplace_back(x, y, zWorld);
					}
			Eigen::Vector2d circleCentre(0.0, 0.0);
			double circleRadius = 1.0, circleResidual = 0.0;
			Geometry::fitCircle(points2, circleCentre, circleRadius, false, false, false, &circleResidual, false);
			if (verbosity > 0)
				Log::logLazy(Log::Info, kCategory, [&] {
					std::ostringstream text;
					text << "Circle on slice " << s << ":\n\tRadius: " << circleRadius << "\n\tResidual: " << circleResidual;
					return text.str();
				});
		}

		Eigen::Vector3d cylinderCentre = Eigen::Vector3d::Zero();
		double cylinderRadius = 0.0, cylinderResidual = 0.0;
		Eigen::Matrix3d cylinderRotation = Eigen::Matrix3d::Identity();
		if (!Geometry::fitCylinder(points3, &cylinderCentre, &cylinderRadius, &cylinderRotation, &cylinderResidual))
			Log::log(Log::Warning, kCategory, "Cylinder fit: the edge points determine no cylinder");
		if (verbosity > 0)
		{
			Log::logLazy(Log::Info, kCategory, [&] {
				std::ostringstream text;
				text << "Cylinder residual: " << cylinderResidual;
				return text.str();
			});
			Log::logLazy(Log::Info, kCategory, [&] {
				std::ostringstream text;
				text << "Cylinder radius: " << cylinderRadius;
				return text.str();
			});
			Log::logLazy(Log::Info, kCategory, [&] {
				std::ostringstream text;
				text << "Cylinder rotation: " << cylinderRotation;
				return text.str();
			});
		}
		if (radius)
			*radius = cylinderRadius;
		if (centre)
			*centre = cylinderCentre;
		if (rotation)
			*rotation = cylinderRotation;
		if (residual)
			*residual = cylinderResidual;
	}
}
