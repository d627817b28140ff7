#pragma once
// Whitespace-separated numbers of the calibration's text files (points, phantom beads).
#include <cctype>
#include <cmath>
#include <istream>
#include <string>
#include <type_traits>

namespace Kestrion::CT::TextNumbers
{
	/// Reads one number; false when the next token is missing, not a number of that type as a
	/// whole ("0.5" is no count, "2x" no coordinate), or not finite.
	template <class T>
	bool read(std::istream& in, T& value)
	{
		if (!(in >> value))
			return false;
		const int next = in.peek();
		if (next != std::char_traits<char>::eof() && !std::isspace(next))
			return false;
		if constexpr (std::is_floating_point_v<T>)
			return std::isfinite(value);
		return true;
	}

	/// True when nothing but white space is left.
	inline bool atEnd(std::istream& in)
	{
		in >> std::ws;
		return in.peek() == std::char_traits<char>::eof();
	}
}
