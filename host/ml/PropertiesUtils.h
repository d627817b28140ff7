#pragma once
// Small services of the host's configuration store that the machine-learning operations use.
#include "host/core/Properties.h"

#include <Eigen/Core>

#include <string>
#include <string_view>

namespace Kestrion::ML::detail
{
	/// Reads a 3-vector given as three numbers, two numbers or one: the numbers given fill the
	/// leading components, the rest come from `fill`. False (and `out` untouched) when the key is
	/// missing or its text is not one to three numbers.
	bool readVec3OrVec2OrScalar(const Properties& properties, std::string_view key, Eigen::Vector3d& out, const Eigen::Vector3d& fill);

	/// Attaches attributes given as text, "key: value" pairs separated by commas ("required:
	/// false"), to the entry of that key (created when missing); keys and values are trimmed.
	void setParamAttributes(Properties& properties, std::string_view key, std::string_view text);

	/// Copies every entry of `source` into `target` (replacing entries of the same name) and
	/// appends copies of its sub-blocks.
	void copyFrom(Properties& target, const Properties& source);
}
