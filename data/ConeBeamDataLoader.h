#pragma once
// The data-file part of projection sets (block type 25, with the host's flag bits 0x80 and 0x100):
//
//   i32 C, i32 R, C bytes: zlib stream of the "ConeBeamData" properties text (R bytes), holding the
//   ConeBeamMetadata configuration; then, in the legacy representation only:
//   i32 N, N projection matrices; i32 M, M model matrices; i32 K, K per-frame motion matrices
//   (16 little-endian doubles each, column-major).
//
// then, only when the legacy geometry carries per-frame corrections: i32 B, B bytes of
// ConeBeamFramePars::toBytes (tracking sequences are left out, with a warning).
//
// The motion list and the corrections are additions at the end of the block: blocks without them
// load with an empty list and untouched corrections, and a block without corrections is laid out
// as before they existed. Loading reads and checks the whole part before it changes the set, and
// reports a damaged part as a failure (non-zero), so the host drops the set: bytes left after its
// end, list counts of the metadata that its blocks do not back, and a generator list that would not
// load as saved (count and blocks disagree, a generator that cannot be re-created, a selection
// naming no generator). Saving refuses per-frame sets with a frame whose geometry is not finite.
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
