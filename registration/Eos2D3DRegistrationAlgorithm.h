#pragma once
// Registration of a biplanar EOS image pair (two images at right angles) to a CT volume: the pair
// is converted into a cone-beam projection set with the EOS geometry, which the registration owns
// and registers like X-ray shots, and hands over as its output. The pair itself is not changed;
// its frame selection is followed by the converted set. After a successful run the output also
// holds a copy of the volume with the poses the run stashed: the volume is the caller's, and a
// host that writes what an algorithm hands out would otherwise lose them.
#include "registration/XRay2D3DRegistrationAlgorithm.h"

namespace Kestrion::CT
{
	class Eos2D3DRegistrationAlgorithm : public XRay2D3DRegistrationAlgorithm
	{
	public:
		/// Throws std::runtime_error when the pair cannot be converted.
		Eos2D3DRegistrationAlgorithm(const SharedImageSet& pair, SharedImageSet& volume);
		~Eos2D3DRegistrationAlgorithm() override;

		/// A CT volume and a set of exactly two images.
		static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

		void compute() override;
		/// The converted shots (once), then a copy of the volume after each successful run.
		OwningDataList takeOutput() override;

		/// The pair converted into a cone-beam projection set: as it is when it already carries an
		/// EOS (fan-beam) geometry, else a clone converted with "loadAsEOS". Null when the
		/// conversion makes no projection set.
		static std::unique_ptr<SharedImageSet> preprocessEosShots(const SharedImageSet& pair);

	private:
		/// A run succeeded since the last takeOutput.
		bool m_registered = false;
	};
}
