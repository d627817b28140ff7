#pragma once
// Similarity of two images of the same layout, as registrations compare a rendered image (image 1)
// with a measured one (image 2). Two measures, chosen by the mode:
//
// - 2, normalised cross-correlation (NCC) over all pixels that take part:
//     rho = sum w (a - mean a)(b - mean b) / sqrt(sum w (a - mean a)^2 * sum w (b - mean b)^2)
//   with weighted means;
// - 3, local normalised cross-correlation (LNCC): the images are cut into square (or cubic)
//   patches and rho is the mean of the patches' NCC. setPatchSize(size, stride, depth): patches
//   are size pixels wide and high, their corners stride pixels apart along each axis (1: every
//   position), and depth slices deep in volumes (0: as wide as they are). Patches in which either
//   image is constant carry no information and are left out.
//
// Pixels take part with the weight w: the value of the weight image (when one of the same width,
// height and slices is set, else 1), and 0 outside the mask of image 1 or of image 2 (each mask
// only while enabled; a mask is asked with the pixel's value in its own image).
//
// value() is rho in [-1, 1]. compute() is 1 + rho in [0, 2], the similarity a registration
// maximises: it stays positive, so that relative gains between two values are meaningful. Both
// are NaN when an image is missing or nothing counts.
//
// Images are read from their current copy (downloaded from the GPU when that one is newer), first
// channel only. An image is refused (false, nothing changed) when it is null or has no contents
// or, with the other image set, when its width, height or slice count differ from the other's.
//
// Settings ("mode", "patchSize", "patchStride", "patchDepth", "useMask1", "useMask2") are the
// wrapper's parameters, so that one measure can be configured from another's configuration.
#include "frame/sdk/Parameter.h"
#include "host/core/Configurable.h"

#include <memory>
#include <optional>
#include <vector>

namespace Kestrion
{
	class SharedImage;
	class Mask;

	/// One measure of a wrapper; it reads the images and settings the wrapper holds.
	class SimilarityMeasure
	{
	public:
		struct Inputs
		{
			SharedImage* image1 = nullptr;
			SharedImage* image2 = nullptr;
			SharedImage* weights = nullptr;
			std::shared_ptr<const Mask> mask1;
			std::shared_ptr<const Mask> mask2;
			bool useMask1 = true;
			bool useMask2 = true;
			int patchSize = 9;
			int patchStride = 1;
			int patchDepth = 0;
		};

		explicit SimilarityMeasure(const Inputs& inputs)
			: m_inputs(inputs)
		{
		}
		virtual ~SimilarityMeasure();
		SimilarityMeasure(const SimilarityMeasure&) = delete;
		SimilarityMeasure& operator=(const SimilarityMeasure&) = delete;

		virtual int mode() const = 0;
		/// rho in [-1, 1]; NaN when an image is missing or nothing counts.
		virtual double correlation() const = 0;

	protected:
		/// First channel of both images and the weight of every pixel, x fastest.
		struct Samples
		{
			int width = 0, height = 0, slices = 0;
			std::vector<float> a, b, w;
		};
		/// Empty when an image is missing or unreadable.
		std::optional<Samples> samples() const;

		const Inputs& m_inputs;
	};

	class SimilarityMeasureNCC : public SimilarityMeasure
	{
	public:
		using SimilarityMeasure::SimilarityMeasure;
		int mode() const override { return 2; }
		double correlation() const override;
	};

	/// The host's GPU local cross-correlation. The stand-in evaluates it on the images' current
	/// CPU copies (downloaded from their GPU copies when newer), where the per-pixel image is as
	/// cheap to form as on a software GL driver.
	class SimilarityMeasureLNCC_GL : public SimilarityMeasure
	{
	public:
		using SimilarityMeasure::SimilarityMeasure;
		int mode() const override { return 3; }
		double correlation() const override;
		/// The local correlation around every pixel: the NCC of the patch of the patch size centred
		/// on the pixel (cut at the image border), 0 where it is undefined. A float image of image
		/// 1's layout, one channel, owned by the caller; null when an image is missing.
		std::unique_ptr<SharedImage> computePerPixel() const;
	};

	class SimilarityMeasureWrapper : public Configurable
	{
	public:
		enum Mode : int
		{
			NormalizedCrossCorrelation = 2,
			LocalNormalizedCrossCorrelation = 3
		};

		/// Without images. Modes other than 2 and 3 have no measure: value() and compute() are NaN
		/// (with an error).
		explicit SimilarityMeasureWrapper(int mode = LocalNormalizedCrossCorrelation);
		~SimilarityMeasureWrapper() override;

		int mode() const { return p_mode.value(); }
		void setMode(int mode) { p_mode.setValue(mode); }
		int kind() const { return mode(); }
		/// Non-positive sizes and strides count as 1; a negative depth as 0.
		void setPatchSize(int size, int stride, int depth);
		int patchSize() const { return p_patchSize.value(); }
		int patchStride() const { return p_patchStride.value(); }
		int patchDepth() const { return p_patchDepth.value(); }

		/// Forgets both images, their masks and the weight image.
		void clear();
		/// The image and, optionally, its mask (shared with the caller). Null is refused; use
		/// clearImage1/2 to forget an image.
		bool setImage1(SharedImage* image, std::shared_ptr<const Mask> mask = nullptr);
		bool setImage2(SharedImage* image, std::shared_ptr<const Mask> mask = nullptr);
		void clearImage1();
		void clearImage2();
		SharedImage* image1() const { return m_inputs.image1; }
		SharedImage* image2() const { return m_inputs.image2; }
		const std::shared_ptr<const Mask>& mask1() const { return m_inputs.mask1; }
		/// Weights multiply each pixel's part; null removes them. An image whose width, height or
		/// slices differ from the images' is refused (false, no weights).
		bool setWeightImage(SharedImage* weights);
		SharedImage* weightImage() const { return m_inputs.weights; }
		void enableMasks(bool mask1, bool mask2);

		/// rho in [-1, 1] (see above).
		double value() const;
		/// 1 + rho in [0, 2] (see above).
		double compute() const;
		/// The measure of the current mode; null for a mode without one.
		SimilarityMeasure* measure() const;

		Parameter<int> p_mode{"mode", int(LocalNormalizedCrossCorrelation), this};
		Parameter<int> p_patchSize{"patchSize", 9, this};
		Parameter<int> p_patchStride{"patchStride", 1, this};
		Parameter<int> p_patchDepth{"patchDepth", 0, this};
		Parameter<bool> p_useMask1{"useMask1", true, this};
		Parameter<bool> p_useMask2{"useMask2", true, this};

	private:
		bool accepts(SharedImage* image, SharedImage* other) const;
		void syncSettings() const;

		mutable SimilarityMeasure::Inputs m_inputs;
		mutable std::unique_ptr<SimilarityMeasure> m_measure;
	};
}
