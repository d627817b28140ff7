/*
 * Converts values to text and back through the trait ValueText, which is specialised for each
 * supported kind of type. Reading a list of numbers splits it with tokens and passes each piece to
 * textToNumber, so single values and lists obey the same number rules. Readers finish checking the
 * text before they touch the output, so a refused text leaves the caller's value unchanged.
 * HasValueText tells templates at compile time whether a type takes part.
 */
#pragma once
// Text form of every value type a Properties entry can hold. Numbers use the shortest text that
// reads back to the same bits (std::to_chars), so every value round-trips exactly; NaN and the
// infinities are spelled "nan", "inf" and "-inf". Vectors and matrices are numbers separated by
// single spaces (matrices row by row); lists of vectors are flattened.
#include "host/core/Filesystem.h"

#include <Eigen/Core>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Kestrion::PropertiesDetail
{
	// Returns a view into the caller's characters, so it is valid only as long as they are. Text
	// of nothing but whitespace comes back empty.
	inline std::string_view trimView(std::string_view s)
	{
		while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
			s.remove_prefix(1);
		while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
			s.remove_suffix(1);
		return s;
	}

	template <class N>
	std::string numberToText(N v)
	{
		// A branch of its own is needed because std::to_chars does not accept bool.
		if constexpr (std::is_same_v<N, bool>)
			return v ? "1" : "0";
		else
		{
			// The shortest form of a double needs at most 24 characters, as in
			// -2.2250738585072014e-308, so the result code needs no test.
			char buf[64];
			auto r = std::to_chars(buf, buf + sizeof(buf), v);
			return std::string(buf, r.ptr);
		}
	}

	template <class N>
	bool textToNumber(std::string_view s, N& out)
	{
		s = trimView(s);
		if (s.empty())
			return false;
		if constexpr (std::is_same_v<N, bool>)
		{
			// Only these four lower-case spellings count as bool; "2" or "True" is refused.
			if (s == "1" || s == "true")
				return out = true, true;
			if (s == "0" || s == "false")
				return out = false, true;
			return false;
		}
		else
		{
			// std::from_chars accepts a minus sign but no plus sign, so one is skipped. A lone "+"
			// leaves empty text, which fails below.
			if (s.front() == '+')
				s.remove_prefix(1);
			N v{};
			auto r = std::from_chars(s.data(), s.data() + s.size(), v);
			// The whole text must be used up: read as an int, "0.5" stops at the point and is
			// refused. The error code catches numbers outside the type's range, such as 300 for an
			// 8-bit unsigned type.
			if (r.ec != std::errc() || r.ptr != s.data() + s.size())
				return false;
			out = v;
			return true;
		}
	}

	/// Splits at runs of whitespace.
	inline std::vector<std::string_view> tokens(std::string_view s)
	{
		std::vector<std::string_view> out;
		size_t i = 0;
		while (i < s.size())
		{
			while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
				++i;
			size_t b = i;
			while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
				++i;
			// After trailing whitespace b and i both stand at the end, so no empty piece is added.
			if (i > b)
				out.push_back(s.substr(b, i - b));
		}
		return out;
	}

	template <class N>
	std::string numbersToText(const N* values, size_t n)
	{
		std::string out;
		for (size_t i = 0; i < n; ++i)
		{
			if (i)
				out += ' ';
			out += numberToText(values[i]);
		}
		return out;
	}

	// One bad piece refuses the whole list; empty text succeeds and gives an empty list.
	template <class N>
	bool textToNumbers(std::string_view s, std::vector<N>& out)
	{
		std::vector<N> values;
		for (auto t : tokens(s))
		{
			N v{};
			if (!textToNumber(t, v))
				return false;
			values.push_back(v);
		}
		out = std::move(values);
		return true;
	}

	// Left undefined, so that a type without a specialisation fails HasValueText. Enable gives
	// partial specialisations a place for a condition.
	template <class T, class Enable = void>
	struct ValueText;

	template <class T>
	concept PlainNumber = std::is_arithmetic_v<T>;

	template <PlainNumber T>
	struct ValueText<T>
	{
		static std::string toText(T v) { return numberToText(v); }
		static bool fromText(std::string_view s, T& out) { return textToNumber(s, out); }
	};

	// The text is taken as it stands, without trimming, so spaces at either end survive.
	template <>
	struct ValueText<std::string>
	{
		static std::string toText(const std::string& v) { return v; }
		static bool fromText(std::string_view s, std::string& out) { return out = std::string(s), true; }
	};

	template <>
	struct ValueText<Filesystem::Path>
	{
		static std::string toText(const Filesystem::Path& v) { return v.string(); }
		static bool fromText(std::string_view s, Filesystem::Path& out) { return out = Filesystem::Path(s), true; }
	};

	// Eigen marks a dynamic size with -1, so the condition admits only sizes fixed at compile
	// time, where the count of numbers is known.
	template <class S, int R, int C, int O, int MR, int MC>
	struct ValueText<Eigen::Matrix<S, R, C, O, MR, MC>, std::enable_if_t<(R > 0 && C > 0)>>
	{
		using M = Eigen::Matrix<S, R, C, O, MR, MC>;
		static std::string toText(const M& m)
		{
			// Elements are fetched through m(r, c), so the text runs row by row whatever the
			// storage order O.
			std::vector<S> flat;
			flat.reserve(size_t(R * C));
			for (int r = 0; r < R; ++r)
				for (int c = 0; c < C; ++c)
					flat.push_back(m(r, c));
			return numbersToText(flat.data(), flat.size());
		}
		static bool fromText(std::string_view s, M& out)
		{
			std::vector<S> values;
			if (!textToNumbers(s, values) || values.size() != size_t(R * C))
				return false;
			// In a 2 by 3 matrix, values[4] goes to row 1, column 1, as 1 * 3 + 1 = 4.
			for (int r = 0; r < R; ++r)
				for (int c = 0; c < C; ++c)
					out(r, c) = values[size_t(r * C + c)];
			return true;
		}
	};

	// std::vector<bool> has no data() pointer to hand to numbersToText, so it needs its own loop.
	template <>
	struct ValueText<std::vector<bool>>
	{
		static std::string toText(const std::vector<bool>& v)
		{
			std::string out;
			for (size_t i = 0; i < v.size(); ++i)
				out += (i ? " " : ""), out += v[i] ? "1" : "0";
			return out;
		}
		static bool fromText(std::string_view s, std::vector<bool>& out)
		{
			std::vector<bool> values;
			for (auto t : tokens(s))
			{
				bool b = false;
				if (!textToNumber(t, b))
					return false;
				values.push_back(b);
			}
			out = std::move(values);
			return true;
		}
	};

	template <PlainNumber N>
	struct ValueText<std::vector<N>, std::enable_if_t<!std::is_same_v<N, bool>>>
	{
		static std::string toText(const std::vector<N>& v) { return numbersToText(v.data(), v.size()); }
		static bool fromText(std::string_view s, std::vector<N>& out) { return textToNumbers(s, out); }
	};

	/// Lists of fixed-size vectors or matrices, flattened.
	template <class S, int R, int C, int O, int MR, int MC, class A>
	struct ValueText<std::vector<Eigen::Matrix<S, R, C, O, MR, MC>, A>, std::enable_if_t<(R > 0 && C > 0)>>
	{
		using M = Eigen::Matrix<S, R, C, O, MR, MC>;
		static std::string toText(const std::vector<M, A>& v)
		{
			std::string out;
			for (size_t i = 0; i < v.size(); ++i)
				out += (i ? " " : ""), out += ValueText<M>::toText(v[i]);
			return out;
		}
		static bool fromText(std::string_view s, std::vector<M, A>& out)
		{
			std::vector<S> values;
			// For 3-vectors, six numbers give two elements and five are refused. Empty text
			// passes, as 0 % 3 is 0, and gives an empty list.
			if (!textToNumbers(s, values) || values.size() % size_t(R * C) != 0)
				return false;
			std::vector<M, A> result(values.size() / size_t(R * C));
			// Element k starts at k * R * C: in a list of 3-vectors, row 2 of element 1 is
			// values[1 * 3 + 2], or values[5].
			for (size_t k = 0; k < result.size(); ++k)
				for (int r = 0; r < R; ++r)
					for (int c = 0; c < C; ++c)
						result[k](r, c) = values[k * size_t(R * C) + size_t(r * C + c)];
			out = std::move(result);
			return true;
		}
	};

	template <>
	struct ValueText<std::vector<std::string>>
	{
		// One string per line; used for lists of names and paths.
		static std::string toText(const std::vector<std::string>& v)
		{
			std::string out;
			for (size_t i = 0; i < v.size(); ++i)
				out += (i ? "\n" : ""), out += v[i];
			return out;
		}
		static bool fromText(std::string_view s, std::vector<std::string>& out)
		{
			std::vector<std::string> values;
			size_t start = 0;
			// Empty text means an empty list, not a list of one empty string. The loop runs up to
			// i == s.size() so that the last line, with no line break after it, is added too.
			if (!s.empty())
				for (size_t i = 0; i <= s.size(); ++i)
					if (i == s.size() || s[i] == '\n')
					{
						values.emplace_back(s.substr(start, i - start));
						start = i + 1;
					}
			out = std::move(values);
			return true;
		}
	};

	// Inner exists only for an optional, so test value before naming it.
	template <class T>
	struct IsOptional : std::false_type
	{
	};
	template <class T>
	struct IsOptional<std::optional<T>> : std::true_type
	{
		using Inner = T;
	};

	// Only checks that both calls compile and return suitable types; nothing is run.
	template <class T>
	concept HasValueText = requires(const T& v, std::string_view s, T& out) {
		{ ValueText<T>::toText(v) } -> std::convertible_to<std::string>;
		{ ValueText<T>::fromText(s, out) } -> std::same_as<bool>;
	};
}
