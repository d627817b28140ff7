#include "host/lib/Radon2D.h"

#include "host/core/Log.h"
#include "host/lib/Algorithm.h"

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace Kestrion
{
	namespace
	{
		constexpr int maxAngles = 100000;

		int fail(const std::string& message)
		{
			Log::log(Log::Error, "Radon2D", message);
			return Algorithm::Unusable;
		}

		/// Bilinear sample of original intensities at pixel position (px, py); zero outside.
		double sample(const MemImage& image, double px, double py)
		{
			const double fx = std::floor(px), fy = std::floor(py);
			const auto x0 = static_cast<std::int64_t>(fx), y0 = static_cast<std::int64_t>(fy);
			const double wx = px - fx, wy = py - fy;
			double sum = 0.0;
			for (int dy = 0; dy < 2; ++dy)
				for (int dx = 0; dx < 2; ++dx)
				{
					const std::int64_t x = x0 + dx, y = y0 + dy;
					if (x < 0 || y < 0 || x >= image.width() || y >= image.height())
						continue;
					const double w = (dx ? wx : 1.0 - wx) * (dy ? wy : 1.0 - wy);
					if (w != 0.0)
						sum += w * image.descriptor().storageToOriginal(image.valueAt(image.index(x, y, 0)));
				}
			return sum;
		}

		/// Bins of the sinogram of an image: width d (the smaller spacing), odd count covering the
		/// diagonal; and the empty sinogram image of that layout.
		struct SinogramLayout
		{
			double bin = 0.0;
			double halfDiagonal = 0.0;
			int halfBins = 0;
			int bins = 0;

			explicit SinogramLayout(const ImageDescriptor& d)
				: bin(std::min(d.spacing.x(), d.spacing.y()))
				, halfDiagonal(0.5 * std::hypot(d.width * d.spacing.x(), d.height * d.spacing.y()))
				, halfBins(static_cast<int>(std::ceil(halfDiagonal / bin)))
				, bins(2 * halfBins + 1)
			{
			}

			std::unique_ptr<TypedImage<float>> makeImage(const ImageDescriptor& d, int angles, double stepDeg) const
			{
				auto out = std::make_unique<TypedImage<float>>(bins, angles, 1, 1);
				ImageDescriptor od = out->descriptor();
				od.spacing = Eigen::Vector3d(bin, stepDeg, 1.0);
				od.isMetric = d.isMetric;
				out->setDescriptorKeepingLayout(od);
				return out;
			}
		};

		std::unique_ptr<MemImage> sinogram(const MemImage& image, double minDeg, double stepDeg, int angles)
		{
			const ImageDescriptor& d = image.descriptor();
			const double sx = d.spacing.x(), sy = d.spacing.y();
			const SinogramLayout layout(d);
			const double bin = layout.bin, halfDiagonal = layout.halfDiagonal;
			const int halfBins = layout.halfBins, bins = layout.bins;
			// Half-bin steps along the ray keep the bilinear sampling error well below one pixel.
			const double h = 0.5 * bin;
			const int steps = 2 * static_cast<int>(std::ceil(halfDiagonal / h)) + 1;
			const double cx = 0.5 * (d.width - 1), cy = 0.5 * (d.height - 1);
			auto out = layout.makeImage(d, angles, stepDeg);
#pragma omp parallel for schedule(static)
			for (int r = 0; r < angles; ++r)
			{
				const double a = (minDeg + r * stepDeg) * std::numbers::pi / 180.0;
				const double c = std::cos(a), s = std::sin(a);
				for (int b = 0; b < bins; ++b)
				{
					const double offset = (b - halfBins) * bin;
					double sum = 0.0;
					for (int k = 0; k < steps; ++k)
					{
						const double t = (k - (steps - 1) / 2) * h;
						// Point at distance `offset` along (c, s) and `t` along the ray direction (-s, c).
						const double x = offset * c - t * s, y = offset * s + t * c;
						sum += sample(image, x / sx + cx, y / sy + cy);
					}
					out->at(b, r) = static_cast<float>(sum * h);
				}
			}
			return out;
		}

		std::unique_ptr<MemImage> sinogramPixelDriven(const MemImage& image, double minDeg, double stepDeg, int angles)
		{
			const ImageDescriptor& d = image.descriptor();
			const double sx = d.spacing.x(), sy = d.spacing.y();
			const SinogramLayout layout(d);
			const double bin = layout.bin;
			const int halfBins = layout.halfBins, bins = layout.bins;
			const double cx = 0.5 * (d.width - 1), cy = 0.5 * (d.height - 1);
			struct Pixel
			{
				double x, y, value;
			};
			std::vector<Pixel> pixels;
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const double v = d.storageToOriginal(image.valueAt(image.index(x, y, 0)));
					if (v != 0.0)
						pixels.push_back({(x - cx) * sx, (y - cy) * sy, v * sx * sy / bin});
				}
			auto out = layout.makeImage(d, angles, stepDeg);
#pragma omp parallel for schedule(static)
			for (int r = 0; r < angles; ++r)
			{
				const double a = (minDeg + r * stepDeg) * std::numbers::pi / 180.0;
				const double c = std::cos(a), s = std::sin(a);
				std::vector<double> row(static_cast<size_t>(bins), 0.0);
				for (const Pixel& p : pixels)
				{
					const double position = (p.x * c + p.y * s) / bin + halfBins;
					const double lower = std::floor(position);
					const double w = position - lower;
					const auto b = static_cast<std::int64_t>(lower);
					if (b >= 0 && b < bins)
						row[static_cast<size_t>(b)] += (1.0 - w) * p.value;
					if (b + 1 >= 0 && b + 1 < bins)
						row[static_cast<size_t>(b + 1)] += w * p.value;
				}
				for (int b = 0; b < bins; ++b)
					out->at(b, r) = static_cast<float>(row[static_cast<size_t>(b)]);
			}
			return out;
		}
	}

	std::unique_ptr<SharedImageSet> Radon2D::forward(const SharedImageSet* input, float minDeg, float maxDeg, float stepDeg)
	{
		m_status = Algorithm::Unusable;
		if (!input || input->empty())
			return fail("Radon transform of an empty image set"), nullptr;
		if (!std::isfinite(minDeg) || !std::isfinite(maxDeg) || !std::isfinite(stepDeg) || !(stepDeg > 0.0f) || maxDeg < minDeg)
			return fail("Radon transform needs a finite angle range and a positive step"), nullptr;
		const double count = std::floor((double(maxDeg) - minDeg) / stepDeg + 1e-6) + 1.0;
		if (count > maxAngles)
			return fail("Radon transform with more than " + std::to_string(maxAngles) + " angles"), nullptr;
		for (int i = 0; i < input->size(); ++i)
		{
			const MemImage* image = input->mem(i);
			if (!image || image->channels() != 1 || image->slices() != 1 || !image->descriptor().isValid())
				return fail("Radon transform needs 2D single-channel frames"), nullptr;
		}

		auto out = std::make_unique<SharedImageSet>();
		for (int i = 0; i < input->size(); ++i)
			out->add(m_pixelDriven ? sinogramPixelDriven(*input->mem(i), minDeg, stepDeg, static_cast<int>(count))
			                       : sinogram(*input->mem(i), minDeg, stepDeg, static_cast<int>(count)));
		m_status = Algorithm::Success;
		return out;
	}
}
