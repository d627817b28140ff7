#include "host/lib/ImageRegistration.h"

#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace Kestrion
{
	namespace
	{
		constexpr const char* s_category = "ImageRegistration";

		double sample(const MemImage& image, double px, double py)
		{
			const double fx = std::floor(px), fy = std::floor(py);
			const auto x0 = std::int64_t(fx), y0 = std::int64_t(fy);
			const double wx = px - fx, wy = py - fy;
			const ImageDescriptor& d = image.descriptor();
			double sum = 0.0;
			for (int dy = 0; dy < 2; ++dy)
				for (int dx = 0; dx < 2; ++dx)
				{
					const std::int64_t x = x0 + dx, y = y0 + dy;
					const double w = (dx ? wx : 1.0 - wx) * (dy ? wy : 1.0 - wy);
					if (w == 0.0 || x < 0 || y < 0 || x >= d.width || y >= d.height)
						continue;
					sum += w * d.storageToOriginal(image.valueAt(d.index(x, y, 0)));
				}
			return sum;
		}
	}

	ImageRegistration::ImageRegistration(SharedImageSet& fixed, SharedImageSet& moving, int model, bool)
		: m_fixed(fixed)
		, m_moving(moving)
	{
		if (model != 0)
			Log::log(Log::Warning, s_category, "Only translations are registered here; model " + std::to_string(model) + " is taken as a translation");
	}

	ImageRegistration::~ImageRegistration() = default;

	void ImageRegistration::compute()
	{
		m_status = Error;
		SharedImage* fixedFrame = m_fixed.get(0);
		SharedImage* movingFrame = m_moving.get(0);
		const MemImage* fixed = fixedFrame ? fixedFrame->mem() : nullptr;
		const MemImage* moving = movingFrame ? movingFrame->mem() : nullptr;
		if (!fixed || !moving)
		{
			Log::log(Log::Error, s_category, "Registration needs a fixed frame and a template with contents");
			return;
		}
		if (m_measure != NormalisedCrossCorrelation && m_measure != MeanSquaredDifference)
		{
			Log::log(Log::Error, s_category, "Unknown similarity measure " + std::to_string(m_measure));
			return;
		}

		// Template pixel centres in world coordinates at the start pose, and their values.
		const ImageDescriptorWorld movingWorld = movingFrame->descriptorWorld();
		const Eigen::Matrix4d toFixedPixel = fixedFrame->descriptorWorld().worldToPixelMatrix();
		const ImageDescriptor& md = moving->descriptor();
		std::vector<Eigen::Vector2d> points;
		std::vector<double> values;
		double mean = 0.0;
		for (int y = 0; y < md.height; ++y)
			for (int x = 0; x < md.width; ++x)
			{
				const Eigen::Vector3d atWorld = movingWorld.pixelToWorld(Eigen::Vector3d(x, y, 0));
				points.push_back((toFixedPixel * atWorld.homogeneous()).head<2>());
				values.push_back(md.storageToOriginal(moving->valueAt(md.index(x, y, 0))));
				mean += values.back();
			}
		const double count = double(values.size());
		mean /= count;
		double spread = 0.0;
		for (double& v : values)
		{
			v -= mean;
			spread += v * v;
		}
		if (m_measure == NormalisedCrossCorrelation && !(spread > 0.0))
		{
			Log::log(Log::Error, s_category, "The template has no contrast");
			return;
		}

		// Translations are searched in fixed pixels; the world shift follows from the pixel axes.
		const Eigen::Matrix2d pixelToWorld = fixedFrame->descriptorWorld().pixelToWorldMatrix().topLeftCorner<2, 2>();
		const double pixelSize = std::sqrt(std::abs(pixelToWorld.determinant()));
		const Eigen::Vector2d extent = md.extent().head<2>();
		const double radius = m_searchRadius > 0.0 ? m_searchRadius : 0.25 * extent.minCoeff();
		const double radiusPixels = radius / pixelSize;

		auto similarity = [&](const Eigen::Vector2d& shift) {
			double sum = 0.0, sumSquares = 0.0, cross = 0.0;
			for (size_t k = 0; k < points.size(); ++k)
			{
				const Eigen::Vector2d p = points[k] + shift;
				const double f = sample(*fixed, p.x(), p.y());
				sum += f;
				sumSquares += f * f;
				cross += f * values[k];
			}
			if (m_measure == MeanSquaredDifference)
			{
				double ssd = 0.0;
				for (size_t k = 0; k < points.size(); ++k)
				{
					const Eigen::Vector2d p = points[k] + shift;
					const double diff = sample(*fixed, p.x(), p.y()) - (values[k] + mean);
					ssd += diff * diff;
				}
				return -ssd / count;
			}
			const double variance = sumSquares - sum * sum / count;
			return variance > 0.0 ? cross / std::sqrt(variance * spread) : -std::numeric_limits<double>::infinity();
		};

		auto gridSearch = [&](const Eigen::Vector2d& centre, double step, int half, Eigen::Vector2d& best, double& bestValue) {
			for (int j = -half; j <= half; ++j)
				for (int i = -half; i <= half; ++i)
				{
					const Eigen::Vector2d shift = centre + step * Eigen::Vector2d(i, j);
					const double v = similarity(shift);
					if (v > bestValue)
					{
						bestValue = v;
						best = shift;
					}
				}
		};
		Eigen::Vector2d best = Eigen::Vector2d::Zero();
		double bestValue = similarity(best);
		gridSearch(Eigen::Vector2d::Zero(), 0.5, int(std::ceil(radiusPixels / 0.5)), best, bestValue);
		const double fine = 0.125;
		gridSearch(Eigen::Vector2d(best), fine, 4, best, bestValue);
		Eigen::Vector2d refined = best;
		for (int axis = 0; axis < 2; ++axis)
		{
			Eigen::Vector2d step = Eigen::Vector2d::Zero();
			step[axis] = fine;
			const double minus = similarity(best - step), plus = similarity(best + step);
			const double curvature = minus - 2.0 * bestValue + plus;
			if (curvature < 0.0)
			{
				const double offset = 0.5 * (minus - plus) / curvature;
				if (std::abs(offset) <= 1.0)
					refined[axis] += offset * fine;
			}
		}
		m_best = bestValue;

		Eigen::Matrix4d matrix = movingFrame->matrixToWorld();
		matrix.block<2, 1>(0, 3) += pixelToWorld * refined;
		movingFrame->setMatrixToWorld(matrix);
		m_status = Success;
	}
}
