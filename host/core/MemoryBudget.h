#pragma once
// Whether data of a declared size can be held in main memory, asked before it is allocated. A
// size that settings or a file declare (a phantom of dim^3 voxels, a simulated acquisition of
// frames x width x height pixels) then fails the run with that size and what it needs, instead of
// an allocation that fails half-way or a process that grows until the kernel ends it.
#include <optional>
#include <string>

namespace Kestrion::MemoryBudget
{
	/// Bytes of main memory the process can hold: the machine's physical memory, or the process's
	/// address-space limit when that is lower; 0 when neither is known.
	double usableBytes();

	/// Nothing when `bytes` fit in the usable memory (or when that is unknown); otherwise why they
	/// do not, as "WHAT needs 80 GB, more than the memory available to this program (23 GB)", `what` naming
	/// the data with its size ("A projection set of 100000 x 100000 x 2 pixels"). A NaN or infinite
	/// count never fits.
	std::optional<std::string> shortfall(double bytes, const std::string& what);

	/// A byte count for a message: "8796 GB", "1.5 GB", "40 MB".
	std::string bytesText(double bytes);
}
