#pragma once
// Opens a raw CBCT acquisition from a file instead of its folder: a parameter XML file lying in the
// acquisition folder, or a host data file holding the frames, their calibration and configuration.
// An inner raw folder loader does the work on the file's directory.
//
// Status 0 only when a projection set with frames was made; sets without frames are dropped.
#include "host/lib/IoAlgorithm.h"

#include <memory>
#include <string>
#include <vector>

namespace Kestrion::CT
{
	class ConeBeamReconLoaderExtra;

	class ConeBeamReconLoaderXml : public IoAlgorithm
	{
	public:
		ConeBeamReconLoaderXml();
		~ConeBeamReconLoaderXml() override;

		static bool createCompatible(const DataList& data, Algorithm** out);
		std::vector<std::string> supportedFileExtensions() const { return {"xml"}; }

		void compute() override;
		OwningDataList takeOutput() override;

		const ConeBeamReconLoaderExtra& inner() const { return *m_inner; }

	private:
		std::unique_ptr<ConeBeamReconLoaderExtra> m_inner;
	};
}
