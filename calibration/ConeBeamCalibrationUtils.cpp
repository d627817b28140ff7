#include "calibration/ConeBeamCalibrationUtils.h"

#include "host/core/Log.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <limits>
#include <sstream>

namespace Kestrion::CT::ConeBeamCalibrationUtils
{
	namespace
	{
		constexpr const char* logCategory = "CT.Calibration.Utils";

		cv::Matx33d toCv(const Eigen::Matrix3d& m)
		{
			cv::Matx33d out;
			for (int r = 0; r < 3; ++r)
				for (int c = 0; c < 3; ++c)
					out(r, c) = m(r, c);
			return out;
		}

		Eigen::Matrix3d fromCv(const cv::Matx33d& m)
		{
			Eigen::Matrix3d out;
			for (int r = 0; r < 3; ++r)
				for (int c = 0; c < 3; ++c)
					out(r, c) = m(r, c);
			return out;
		}

		/// The quarter turn about x that takes y onto z.
		Eigen::Matrix3d objectTurn(bool rotate)
		{
			Eigen::Matrix3d T = Eigen::Matrix3d::Identity();
			if (rotate)
				T << 1, 0, 0, 0, 0, -1, 0, 1, 0;
			return T;
		}
	}

	std::vector<Eigen::Vector2d> projectAndDistortPoints(const Eigen::Matrix3d& K, const Eigen::Matrix3d& R, const Eigen::Vector3d& t, const std::vector<Eigen::Vector3d>& points,
	                                                     const Coefficients& coefficients)
	{
		cv::Vec3d rotation;
		cv::Rodrigues(toCv(R), rotation);
		const cv::Matx<double, 5, 1> distortion(coefficients[0], coefficients[1], coefficients[2], coefficients[3], coefficients[4]);
		std::vector<cv::Point3d> objects;
		objects.reserve(points.size());
		for (const auto& p : points)
			objects.emplace_back(p.x(), p.y(), p.z());
		std::vector<cv::Point2d> projected;
		if (!objects.empty())
			cv::projectPoints(objects, rotation, cv::Vec3d(t.x(), t.y(), t.z()), toCv(K), distortion, projected, cv::noArray(), 0.0);
		std::vector<Eigen::Vector2d> out;
		out.reserve(projected.size());
		for (const auto& p : projected)
			out.emplace_back(p.x, p.y);
		return out;
	}

	double calibrateCamera(const ImageDescriptor& image, const std::vector<std::vector<Eigen::Vector3d>>& objectPoints, const std::vector<std::vector<Eigen::Vector2d>>& imagePoints,
	                       Coefficients& coefficients, Eigen::Matrix3d& K, std::vector<Eigen::Matrix3d>& rotations, std::vector<Eigen::Vector3d>& translations,
	                       const CalibrationSettings& settings)
	{
		const Eigen::Matrix3d T = objectTurn(settings.rotateObjectPoints);
		std::vector<std::vector<cv::Point3f>> objects(objectPoints.size());
		for (size_t v = 0; v < objectPoints.size(); ++v)
			for (const auto& X : objectPoints[v])
			{
				const Eigen::Vector3d turned = T * X;
				objects[v].emplace_back(float(turned.x()), float(turned.y()), float(turned.z()));
			}
		std::vector<std::vector<cv::Point2f>> pixels(imagePoints.size());
		for (size_t v = 0; v < imagePoints.size(); ++v)
			for (const auto& x : imagePoints[v])
				pixels[v].emplace_back(float(x.x()), float(x.y()));

		cv::Mat camera(toCv(K));
		cv::Mat distortion = cv::Mat::zeros(5, 1, CV_64F);
		int flags = cv::CALIB_FIX_ASPECT_RATIO;
		if (settings.useIntrinsicGuess)
			flags |= cv::CALIB_USE_INTRINSIC_GUESS;
		if (settings.fixFocalLength)
			flags |= cv::CALIB_FIX_FOCAL_LENGTH;
		if (!settings.estimateDistortion)
			flags |= cv::CALIB_ZERO_TANGENT_DIST | cv::CALIB_FIX_K1 | cv::CALIB_FIX_K2 | cv::CALIB_FIX_K3;
		const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100000, std::numeric_limits<double>::epsilon());
		std::vector<cv::Mat> rotationVectors, translationVectors;
		const double rms = cv::calibrateCamera(objects, pixels, cv::Size(image.width, image.height), camera, distortion, rotationVectors, translationVectors, flags, criteria);
		Log::logLazy(Log::Debug, logCategory, [rms] {
			std::ostringstream s;
			s << "Cone beam calibration error: " << rms;
			return s.str();
		});

		K = fromCv(cv::Matx33d(camera));
		rotations.resize(rotationVectors.size());
		for (size_t i = 0; i < rotationVectors.size(); ++i)
		{
			cv::Matx33d R;
			cv::Rodrigues(rotationVectors[i], R);
			rotations[i] = fromCv(R) * T;
		}
		translations.resize(translationVectors.size());
		for (size_t i = 0; i < translationVectors.size(); ++i)
		{
			const cv::Mat tv = translationVectors[i].reshape(1, 3);
			translations[i] = Eigen::Vector3d(tv.at<double>(0), tv.at<double>(1), tv.at<double>(2));
		}
		for (int k = 0; k < 5; ++k)
			coefficients[size_t(k)] = distortion.at<double>(k);
		return rms;
	}
}
