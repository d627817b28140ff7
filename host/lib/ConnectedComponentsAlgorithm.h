#pragma once
// Labels the connected components of every frame of an image set (see ConnectivityAnalysis.h).
//
// The foreground is the pixels equal to the foreground value; components join over 4 or 8
// neighbours. The output, handed out by takeOutput, is one set with one label image per frame:
// unsigned 16-bit (or, without `labelsAsUInt16`, 32-bit float holding the same numbers), 0 for
// background and 1 to K for the components in the row-major order of their first pixel, with the
// frame's spacing and world matrix.
//
// Frames must be single-channel 2D images of unsigned 8-bit, unsigned 16-bit or 32-bit float
// pixels (status Unusable otherwise). A frame with more components than 16-bit labels can number
// (65535) fails the computation (status Error, no output): wrapped labels would merge components.
#include "host/lib/Algorithm.h"

#include <memory>

namespace Kestrion
{
	class SharedImageSet;

	class ConnectedComponentsAlgorithm : public Algorithm
	{
	public:
		explicit ConnectedComponentsAlgorithm(SharedImageSet& images);
		~ConnectedComponentsAlgorithm() override;

		void setForegroundValue(float value) { m_foreground = value; }
		void setLabelsAsUInt16(bool on) { m_labelsAsUInt16 = on; }
		/// 4 or 8.
		void setConnectivity(int connectivity) { m_connectivity = connectivity; }

		void compute() override;
		OwningDataList takeOutput() override;

	private:
		SharedImageSet& m_images;
		float m_foreground = 1.0f;
		bool m_labelsAsUInt16 = true;
		int m_connectivity = 4;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
