#pragma once
// Resamples the frames of an image set onto other grids. Three modes, chosen by the last setter
// called; binning is the default, so a configuration that sets "binning" alone bins:
//
// - binning (setBinning): each output voxel is the mean of a block of factors[0] x factors[1] x
//   factors[2] input voxels, the spacing is multiplied by the factors and trailing partial blocks
//   are dropped; the kept voxels stay where they were in the world. Pixel type, channels and
//   intensity mapping are kept (integer types rounded to nearest).
// - isotropic (setTargetSpacing): every axis of more than one voxel gets the given spacing, the
//   extent is kept (sizes rounded to nearest, at least 1) and the image stays centred where it was.
// - into descriptors (setTargetDescriptors): frame i is sampled into the i-th world descriptor
//   (its pixel type, size, spacing and placement); one descriptor serves every frame.
//
// The resampling modes interpolate bilinearly (trilinearly for volumes) in the input's original
// intensities (stored / scale - shift); points outside the input are 0. Frames need contents
// and a valid descriptor; otherwise compute fails (status 2, logged) and nothing changes.
//
// In place, the input set's frames are replaced (their components, masks and time stamps stay)
// and takeOutput hands out nothing; otherwise takeOutput hands out one new set with the frames.
#include "frame/sdk/Parameter.h"
#include "host/lib/Algorithm.h"
#include "host/lib/ImageDescriptor.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Kestrion
{
	class MemImage;
	class SharedImage;
	class SharedImageSet;

	class ImageResamplingAlgorithm : public Algorithm
	{
	public:
		enum class Mode
		{
			Binning,
			Isotropic,
			Descriptors
		};

		explicit ImageResamplingAlgorithm(SharedImageSet* input);
		~ImageResamplingAlgorithm() override;

		/// One image set.
		static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

		/// Block-mean binning; factors below 1 are refused by compute.
		void setBinning(const Eigen::Vector3i& factors);
		/// Isotropic resampling to `spacing` (mm, positive).
		void setTargetSpacing(double spacing);
		/// Resampling into one world descriptor per frame (or one for all).
		void setTargetDescriptors(std::vector<ImageDescriptorWorld> descriptors);
		void setInPlace(bool inPlace) { p_inPlace.setValue(inPlace); }
		Mode mode() const { return m_mode; }

		void compute() override;
		OwningDataList takeOutput() override;

		/// Frame `frame` sampled into `target` (see above); null without contents.
		static std::unique_ptr<SharedImage> resample(const SharedImage& frame, const ImageDescriptorWorld& target);
		/// Frame `frame` binned by `factors`; null without contents or for factors below 1.
		static std::unique_ptr<SharedImage> bin(const SharedImage& frame, const Eigen::Vector3i& factors);

		Parameter<Eigen::Vector3i> p_binning{"binning", Eigen::Vector3i(1, 1, 1), this};
		Parameter<bool> p_inPlace{"inPlace", false, this};

	private:
		SharedImageSet* m_input;
		Mode m_mode = Mode::Binning;
		double m_spacing = 1.0;
		std::vector<ImageDescriptorWorld> m_descriptors;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
