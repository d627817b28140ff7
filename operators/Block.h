#pragma once
// A processing step that runs on the host's data lists.
#include "operators/Status.h"

namespace Kestrion
{
	class DataList;
}

namespace Kestrion::CT
{
	class Block
	{
	public:
		virtual ~Block() = default;
		/// Runs on the data of `input` and leaves its results in `output`; this base does nothing.
		virtual Status runBlock(DataList& input, DataList& output)
		{
			(void)input;
			(void)output;
			return Status::NothingDone;
		}
	};
}
