#pragma once
// Reads one fixed kind of projection stack: 616 x 480 float frames (up to 248) behind a 121-byte
// header that is not parsed, and, for a file named "images_<rest>", the sibling "matrices_<rest>"
// with one 3x4 double camera per frame behind a 118-byte header. The result is a projection set
// with legacy geometry (1 mm square pixels, "reconSize" 250, "globalScaling" 0.4).
//
// Pixels are thresholded on load: the six top and bottom rows become 0, values below 0.13
// become 0 and the others are scaled by 0.05. A partial last frame is dropped with a warning; a
// camera file with fewer records than frames gives no cameras at all, with a warning, rather than
// frames without geometry. No factory registers the reader.
#include "host/lib/IoAlgorithm.h"
#include "host/lib/SharedImageSet.h"

#include <memory>
#include <string>
#include <vector>

namespace Kestrion::CT
{
	class NrrdImageIoAlgorithm : public IoAlgorithm
	{
	public:
		static constexpr int kWidth = 616;
		static constexpr int kHeight = 480;
		static constexpr int kMaxFrames = 248;
		static constexpr std::uint64_t kImageHeader = 121;
		static constexpr std::uint64_t kMatrixHeader = 118;

		/// Mode 0 loads; nothing else is supported.
		NrrdImageIoAlgorithm(std::unique_ptr<SharedImageSet> output, int ioMode);
		~NrrdImageIoAlgorithm() override;

		/// Only with an empty data list; the reader made loads.
		static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

		/// Reads the location into a new set: status 0 on success, 1 otherwise.
		void compute() override;
		OwningDataList takeOutput() override;
		std::vector<std::string> supportedFileExtensions() const { return {"nrrd"}; }

	private:
		bool readMatrices(const std::string& path, int frames);

		std::unique_ptr<SharedImageSet> m_output;
		int m_ioMode = 0;
	};
}
