#pragma once
// Resampling of every frame of an image set by binning: each output voxel is the mean of a block
// of factors (x, y, z) input voxels, the spacing grows by the factors, and trailing voxels that do
// not fill a whole block are dropped (a factor larger than an axis is clamped to it). The frame's
// matrix keeps the first block's corner where the first voxel's corner was. Frames keep their pixel
// type (integer means rounded to the nearest).
//
// In place the input set's frames are replaced and nothing is handed out; otherwise takeOutput
// hands out a binned copy. Settings: "binning" (three integers, default 1 1 1) and "inPlace".
// Factors below 1 are refused (status Unusable).
#include "host/lib/Algorithm.h"

#include <Eigen/Core>

#include <memory>

namespace Kestrion
{
	class SharedImageSet;

	class ImageResamplingAlgorithm : public Algorithm
	{
	public:
		explicit ImageResamplingAlgorithm(SharedImageSet* input);
		~ImageResamplingAlgorithm() override;

		/// One image set with frames.
		static bool createCompatible(const DataList& data, Algorithm** out);

		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;

		void setBinning(const Eigen::Vector3i& factors) { m_binning = factors; }
		const Eigen::Vector3i& binning() const { return m_binning; }
		void setInPlace(bool inPlace) { m_inPlace = inPlace; }

		void compute() override;
		OwningDataList takeOutput() override;

	private:
		SharedImageSet* m_input;
		Eigen::Vector3i m_binning = Eigen::Vector3i::Ones();
		bool m_inPlace = false;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
