#pragma once
// The data-file part of projection sets (block type 25, with the host's flag bits 0x80 and 0x100):
//
//   i32 C, i32 R, C bytes: zlib stream of the "ConeBeamData" properties text (R bytes), holding the
//   ConeBeamMetadata configuration; then, in the legacy representation only:
//   i32 N, N projection matrices; i32 M, M model matrices; i32 K, K per-frame motion matrices
//   (16 little-endian doubles each, column-major).
//
// The motion list is an addition at the end of the block: blocks without it load with an empty
// list. The per-frame corrections of the legacy geometry are not part of the block; saving a set
// that has some logs a warning. Loading reads and checks the whole part before it changes the
// set, and reports a damaged part (also one with bytes left after its end) as a failure
// (non-zero), so the host drops the set.
#include "host/lib/KestrionFilePlugin.h"

namespace Kestrion::CT
{
	class ConeBeamDataLoader : public KestrionFilePlugin
	{
	public:
		static constexpr unsigned kBlockType = 25;

		std::unique_ptr<Data> loadInstance(unsigned type, unsigned version) override;
		unsigned saveType(const Data* data) override;
		int load(unsigned version, Data* data, std::istream& in, Progress* progress) override;
		int save(const Data* data, std::ostream& out, Progress* progress) override;
	};
}
