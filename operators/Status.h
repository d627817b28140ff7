#pragma once
// The result code shared by operators, processing blocks and solvers.
namespace Kestrion::CT
{
	enum class Status : int
	{
		Success = 0,     ///< the operation completed
		NothingDone = 1, ///< the block does not run on data lists
		Failed = 2,      ///< unsuitable input or a failed step
		Cancelled = 3,   ///< stopped through the progress object
		Invalid = 4      ///< invalid input or setup
	};
}
