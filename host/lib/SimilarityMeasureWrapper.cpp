/*
 * Measures how well two images of equal layout correlate, over the whole image or averaged over
 * patches. The wrapper holds the images, masks and settings in one Inputs struct; the measure it
 * creates on demand keeps a reference to that struct and so sees later changes. Each evaluation
 * starts with samples(), which turns images, weights and masks into three flat arrays, and feeds
 * the pixels of positive weight into Moments, which yields the coefficient. NaN marks an undefined
 * result throughout, except in the per-pixel image, where it becomes 0.
 */
#include "host/lib/SimilarityMeasureWrapper.h"

#include "host/core/Log.h"
#include "host/lib/Mask.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace Kestrion
{
	namespace
	{
		constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
		constexpr const char* kSimilarityCategory = "SimilarityMeasure";
		/// Below this many pixels a measurement takes less time than waking a team of threads
		/// (far less on a busy machine, where a team waits for its slowest member).
		constexpr std::int64_t kParallelPixels = 256 * 256;

		/// Weighted second moments of the pixels of one region.
		struct Moments
		{
			double w = 0, a = 0, b = 0, aa = 0, bb = 0, ab = 0;
			int count = 0;

			void add(double weight, double p, double q)
			{
				w += weight;
				a += weight * p;
				b += weight * q;
				aa += weight * p * p;
				bb += weight * q * q;
				ab += weight * p * q;
				++count;
			}
			/// NCC of the region; NaN for fewer than two pixels or a (numerically) constant image.
			double correlation() const
			{
				if (count < 2 || w <= 0.0)
					return kNaN;
				// Sums of squares about the weighted means. For the pairs (1,2), (2,4), (3,6) with
				// weight 1: caa = 14 - 36/3 = 2, cbb = 56 - 144/3 = 8, cab = 28 - 72/3 = 4, and
				// the result is 4 / sqrt(16) = 1.
				const double caa = aa - a * a / w, cbb = bb - b * b / w, cab = ab - a * b / w;
				// A constant image can leave a small rounding residue instead of exactly 0, so the
				// threshold grows with the size of the sums.
				const double eps = 1e-12 * std::max({aa, bb, 1e-300});
				if (caa <= eps || cbb <= eps)
					return kNaN;
				// Rounding can push the quotient slightly past 1, hence the clamp.
				return std::clamp(cab / std::sqrt(caa * cbb), -1.0, 1.0);
			}
		};

		/// The first channel of every pixel, x fastest; single-channel float images (DRRs and most
		/// shots) are copied as they are.
		void firstChannel(const MemImage& image, std::vector<float>& out)
		{
			const int channels = image.descriptor().channels;
			if (const auto* typed = dynamic_cast<const TypedImage<float>*>(&image); typed && channels == 1)
			{
				std::copy(typed->data(), typed->data() + out.size(), out.begin());
				return;
			}
			const std::int64_t n = std::int64_t(out.size());
			for (std::int64_t i = 0; i < n; ++i)
				out[size_t(i)] = float(image.valueAt(i * channels));
		}

		// Pixel type, channels and spacing may differ; the arrays only need matching pixel
		// positions.
		bool sameLayout(const SharedImage& a, const SharedImage& b)
		{
			const auto& x = a.descriptor();
			const auto& y = b.descriptor();
			return x.width == y.width && x.height == y.height && x.slices == y.slices;
		}
	}

	SimilarityMeasure::~SimilarityMeasure() = default;

	std::optional<SimilarityMeasure::Samples> SimilarityMeasure::samples() const
	{
		if (!m_inputs.image1 || !m_inputs.image2 || !sameLayout(*m_inputs.image1, *m_inputs.image2))
			return std::nullopt;
		const MemImage* a = m_inputs.image1->mem();
		const MemImage* b = m_inputs.image2->mem();
		if (!a || !b)
			return std::nullopt;
		const MemImage* weights = nullptr;
		// Checked again here because weights can be set before any image. Weights of another
		// layout are ignored and each pixel then starts from weight 1.
		if (m_inputs.weights && sameLayout(*m_inputs.weights, *m_inputs.image1))
			weights = m_inputs.weights->mem();
		const Mask* maskA = m_inputs.useMask1 ? m_inputs.mask1.get() : nullptr;
		const Mask* maskB = m_inputs.useMask2 ? m_inputs.mask2.get() : nullptr;

		Samples s;
		s.width = a->width();
		s.height = a->height();
		s.slices = a->slices();
		// The product is formed in 64 bits, as a large volume can exceed the range of int.
		const std::int64_t n = std::int64_t(s.width) * s.height * s.slices;
		s.a.resize(size_t(n));
		s.b.resize(size_t(n));
		s.w.assign(size_t(n), 1.0f);
		firstChannel(*a, s.a);
		firstChannel(*b, s.b);
		std::vector<float> weightValues;
		if (weights)
		{
			weightValues.resize(size_t(n));
			firstChannel(*weights, weightValues);
		}
		// Rows of all slices form one loop, so that threads can share the work even in a single
		// slice. With height 4, row 9 is y = 1 in slice 2.
		const int rows = s.height * s.slices;
		// Only masks make this loop worth a team of threads.
#pragma omp parallel for schedule(static) if (n >= kParallelPixels && (maskA || maskB))
		for (int row = 0; row < rows; ++row)
		{
			const int y = row % s.height, z = row / s.height;
			for (int x = 0; x < s.width; ++x)
			{
				const size_t i = size_t((std::int64_t(z) * s.height + y) * s.width + x);
				const float p = s.a[i], q = s.b[i];
				float w = weights ? weightValues[i] : 1.0f;
				const float pa[4] = {p, 0, 0, 0}, pb[4] = {q, 0, 0, 0};
				if ((maskA && !maskA->maskValue(Eigen::Vector3i(x, y, z), pa)) || (maskB && !maskB->maskValue(Eigen::Vector3i(x, y, z), pb)))
					w = 0.0f;
				// Negative weights and non-finite values end up as weight 0. The measures rely on
				// this: testing w > 0 is enough to keep NaN out of their sums.
				s.w[i] = std::isfinite(w) && std::isfinite(p) && std::isfinite(q) ? std::max(w, 0.0f) : 0.0f;
			}
		}
		return s;
	}

	double SimilarityMeasureNCC::correlation() const
	{
		const auto s = samples();
		if (!s)
			return kNaN;
		// Summed in index order on one thread, so the result does not depend on the number of
		// threads.
		Moments m;
		for (size_t i = 0; i < s->w.size(); ++i)
			if (s->w[i] > 0.0f)
				m.add(s->w[i], s->a[i], s->b[i]);
		return m.correlation();
	}

	double SimilarityMeasureLNCC_GL::correlation() const
	{
		const auto s = samples();
		if (!s)
			return kNaN;
		const int W = s->width, H = s->height, D = s->slices;
		const int size = std::max(m_inputs.patchSize, 1), stride = std::max(m_inputs.patchStride, 1);
		// Patches larger than the image shrink to it, so at least one position exists along each
		// axis.
		const int sx = std::min(size, W), sy = std::min(size, H);
		// With patch size 9, depth 0 and 5 slices, patches are 5 slices deep; a single slice
		// always gives depth 1.
		const int sz = D > 1 ? std::min(m_inputs.patchDepth > 0 ? m_inputs.patchDepth : size, D) : 1;
		// Only patches lying wholly inside the image are visited. With width 10, size 4 and stride
		// 4 they start at 0 and 4, and columns 8 and 9 belong to none.
		double sum = 0.0;
		long long count = 0;
#pragma omp parallel for collapse(2) reduction(+ : sum, count) schedule(static) if (std::int64_t(W) * H * D >= kParallelPixels)
		for (int z0 = 0; z0 <= D - sz; z0 += stride)
			for (int y0 = 0; y0 <= H - sy; y0 += stride)
				for (int x0 = 0; x0 <= W - sx; x0 += stride)
				{
					Moments m;
					for (int z = z0; z < z0 + sz; ++z)
						for (int y = y0; y < y0 + sy; ++y)
							for (int x = x0; x < x0 + sx; ++x)
							{
								const size_t i = size_t((std::int64_t(z) * H + y) * W + x);
								if (s->w[i] > 0.0f)
									m.add(s->w[i], s->a[i], s->b[i]);
							}
					// Each defined patch counts once in the mean, however few of its pixels have
					// weight.
					if (const double r = m.correlation(); std::isfinite(r))
					{
						sum += r;
						++count;
					}
				}
		return count > 0 ? sum / double(count) : kNaN;
	}

	// The stride plays no part here, as every pixel gets its own window.
	std::unique_ptr<SharedImage> SimilarityMeasureLNCC_GL::computePerPixel() const
	{
		const auto s = samples();
		if (!s)
			return nullptr;
		const int W = s->width, H = s->height, D = s->slices;
		// The window spans 2 * half + 1 pixels, so sizes 8 and 9 both give 9. Size 1 leaves a
		// single pixel per window in a flat image, which has no correlation, so the result is 0
		// everywhere.
		const int half = std::max(m_inputs.patchSize, 1) / 2;
		const int halfZ = D > 1 ? (m_inputs.patchDepth > 0 ? m_inputs.patchDepth : std::max(m_inputs.patchSize, 1)) / 2 : 0;
		auto out = std::make_unique<TypedImage<float>>(W, H, D, 1);
		float* values = out->data();
		const int rows = H * D;
#pragma omp parallel for schedule(static) if (std::int64_t(W) * H * D >= kParallelPixels)
		for (int row = 0; row < rows; ++row)
		{
			const int y = row % H, z = row / H;
			for (int x = 0; x < W; ++x)
			{
				Moments m;
				for (int k = std::max(z - halfZ, 0); k <= std::min(z + halfZ, D - 1); ++k)
					for (int j = std::max(y - half, 0); j <= std::min(y + half, H - 1); ++j)
						for (int i = std::max(x - half, 0); i <= std::min(x + half, W - 1); ++i)
						{
							const size_t n = size_t((std::int64_t(k) * H + j) * W + i);
							if (s->w[n] > 0.0f)
								m.add(s->w[n], s->a[n], s->b[n]);
						}
				const double r = m.correlation();
				// Each row writes its own stretch of the output, so the threads need no locking.
				values[(std::int64_t(z) * H + y) * W + x] = std::isfinite(r) ? float(r) : 0.0f;
			}
		}
		auto image = std::make_unique<SharedImage>(std::move(out));
		// Starting from the new image's own descriptor keeps its float type and single channel;
		// only the physical geometry is taken from image 1.
		ImageDescriptor d = image->descriptor();
		d.spacing = m_inputs.image1->descriptor().spacing;
		d.isMetric = m_inputs.image1->descriptor().isMetric;
		image->setDescriptor(d);
		image->setMatrixToWorld(m_inputs.image1->matrixToWorld());
		return image;
	}

	SimilarityMeasureWrapper::SimilarityMeasureWrapper(int mode)
	{
		p_mode.setValue(mode);
		// The modes keep their numbers (2 and 3), which configurations store; their names let a
		// user choose one by name.
		p_mode.setAttribute("values", "NCC, LNCC");
		p_mode.setAttribute("keys", "2, 3");
		p_mode.setLimits(NormalizedCrossCorrelation, LocalNormalizedCrossCorrelation);
		// A new mode takes effect with the next measurement.
		p_mode.signalValueChanged.connect([this] { m_measure.reset(); });
	}

	SimilarityMeasureWrapper::~SimilarityMeasureWrapper() = default;

	void SimilarityMeasureWrapper::setPatchSize(int size, int stride, int depth)
	{
		p_patchSize.setValue(std::max(size, 1));
		p_patchStride.setValue(std::max(stride, 1));
		p_patchDepth.setValue(std::max(depth, 0));
	}

	// Settings and the cached measure remain; the measure reads the emptied inputs through its
	// reference and returns NaN.
	void SimilarityMeasureWrapper::clear()
	{
		m_inputs.image1 = m_inputs.image2 = m_inputs.weights = nullptr;
		m_inputs.mask1.reset();
		m_inputs.mask2.reset();
	}

	// To switch both images to another size, clear one first, otherwise the new image is refused
	// against the old partner.
	bool SimilarityMeasureWrapper::accepts(SharedImage* image, SharedImage* other) const
	{
		if (!image || !image->mem())
			return false;
		return !other || sameLayout(*image, *other);
	}

	bool SimilarityMeasureWrapper::setImage1(SharedImage* image, std::shared_ptr<const Mask> mask)
	{
		if (!accepts(image, m_inputs.image2))
			return false;
		// Only the pointer is kept, so the caller must keep the image alive until it is replaced
		// or cleared. The mask is replaced with it: passing none drops the previous one.
		m_inputs.image1 = image;
		m_inputs.mask1 = std::move(mask);
		return true;
	}

	bool SimilarityMeasureWrapper::setImage2(SharedImage* image, std::shared_ptr<const Mask> mask)
	{
		if (!accepts(image, m_inputs.image1))
			return false;
		m_inputs.image2 = image;
		m_inputs.mask2 = std::move(mask);
		return true;
	}

	void SimilarityMeasureWrapper::clearImage1()
	{
		m_inputs.image1 = nullptr;
		m_inputs.mask1.reset();
	}

	void SimilarityMeasureWrapper::clearImage2()
	{
		m_inputs.image2 = nullptr;
		m_inputs.mask2.reset();
	}

	bool SimilarityMeasureWrapper::setWeightImage(SharedImage* weights)
	{
		m_inputs.weights = nullptr;
		if (!weights)
			return true;
		// Either image will do as reference, since two set images have the same layout.
		SharedImage* reference = m_inputs.image1 ? m_inputs.image1 : m_inputs.image2;
		if (reference && !sameLayout(*weights, *reference))
			return false;
		m_inputs.weights = weights;
		return true;
	}

	void SimilarityMeasureWrapper::enableMasks(bool mask1, bool mask2)
	{
		p_useMask1.setValue(mask1);
		p_useMask2.setValue(mask2);
	}

	// The parameters are public and can be set without setPatchSize, so the limits are applied
	// again here.
	void SimilarityMeasureWrapper::syncSettings() const
	{
		m_inputs.patchSize = std::max(p_patchSize.value(), 1);
		m_inputs.patchStride = std::max(p_patchStride.value(), 1);
		m_inputs.patchDepth = std::max(p_patchDepth.value(), 0);
		m_inputs.useMask1 = p_useMask1.value();
		m_inputs.useMask2 = p_useMask2.value();
	}

	// The wrapper owns the result, and a mode change destroys it, so fetch it again rather than
	// keep it. Although const, the call writes the inputs and the cache, so threads sharing one
	// wrapper must take turns.
	SimilarityMeasure* SimilarityMeasureWrapper::measure() const
	{
		syncSettings();
		if (!m_measure || m_measure->mode() != mode())
		{
			m_measure.reset();
			if (mode() == NormalizedCrossCorrelation)
				m_measure = std::make_unique<SimilarityMeasureNCC>(m_inputs);
			else if (mode() == LocalNormalizedCrossCorrelation)
				m_measure = std::make_unique<SimilarityMeasureLNCC_GL>(m_inputs);
		}
		return m_measure.get();
	}

	// Only a mode without a measure is logged; missing images give NaN silently.
	double SimilarityMeasureWrapper::value() const
	{
		const SimilarityMeasure* m = measure();
		if (!m)
		{
			Log::logLazy(Log::Error, kSimilarityCategory, [&] { return "Unsupported similarity measure mode " + std::to_string(mode()) + ": the modes are 2 (NCC) and 3 (LNCC)"; });
			return kNaN;
		}
		return m->correlation();
	}

	// A rho of -0.25 becomes 0.75, and NaN passes through.
	double SimilarityMeasureWrapper::compute() const { return 1.0 + value(); }
}
