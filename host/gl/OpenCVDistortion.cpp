#include "host/gl/OpenCVDistortion.h"

#include "host/core/Log.h"
#include "host/gl/GlDenseDeformation.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"

#include <Eigen/LU>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

namespace Kestrion::OpenCV
{
	std::unique_ptr<GlDenseDeformation> convertOpenCVDistortionToInverseDeformation(int width, int height, const std::array<double, 5>& coefficients, const Eigen::Matrix3d& K,
	                                                                                bool inverse, const SharedImage* frame)
	{
		bool finite = K.allFinite();
		for (double c : coefficients)
			finite = finite && std::isfinite(c);
		if (width < 1 || height < 1 || !finite || !(std::abs(K.determinant()) > 0.0) ||
		    (frame && (frame->descriptor().width != width || frame->descriptor().height != height || frame->descriptor().slices > 1)))
			return nullptr;

		ImageDescriptor d(PixelType::Float, width, height, 1, 2);
		if (frame)
			d.spacing = frame->descriptor().spacing;
		const cv::Matx33d camera(K(0, 0), K(0, 1), K(0, 2), K(1, 0), K(1, 1), K(1, 2), K(2, 0), K(2, 1), K(2, 2));
		const cv::Matx<double, 5, 1> distortion(coefficients[0], coefficients[1], coefficients[2], coefficients[3], coefficients[4]);

		std::vector<cv::Point2d> pixels;
		pixels.reserve(size_t(width) * size_t(height));
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
				pixels.emplace_back(x, y);
		std::vector<cv::Point2d> moved;
		try
		{
			if (inverse)
				cv::undistortPoints(pixels, moved, camera, distortion, cv::noArray(), camera, cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 1e-12));
			else
			{
				// Forward: back through K to the normalised plane, then through the lens model.
				std::vector<cv::Point3d> rays;
				rays.reserve(pixels.size());
				const cv::Matx33d inverseK = camera.inv();
				for (const auto& p : pixels)
				{
					const cv::Vec3d r = inverseK * cv::Vec3d(p.x, p.y, 1.0);
					rays.emplace_back(r[0] / r[2], r[1] / r[2], 1.0);
				}
				cv::projectPoints(rays, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), camera, distortion, moved);
			}
		}
		catch (const cv::Exception& e)
		{
			Log::log(Log::Error, "OpenCV", std::string("Lens distortion field failed: ") + e.what());
			return nullptr;
		}

		auto mem = std::make_unique<TypedImage<float>>(d);
		float* out = mem->data();
		for (size_t i = 0; i < pixels.size(); ++i)
		{
			out[2 * i] = float((moved[i].x - pixels[i].x) * d.spacing.x());
			out[2 * i + 1] = float((moved[i].y - pixels[i].y) * d.spacing.y());
		}
		auto field = std::make_shared<SharedImage>(std::move(mem));
		if (frame)
			field->setMatrixToWorld(frame->matrixToWorld());
		return GlDenseDeformation::createFrom(std::move(field));
	}
}
