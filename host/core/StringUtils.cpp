/*
 * Splits, joins, trims, replaces and compares text as plain bytes, without decoding UTF-8 into
 * characters. The functions share no state: each takes views or references and returns new
 * strings, except naturalSort, which reorders its argument in place. The short split overload only
 * packs its arguments into SplitOptions and calls the full one, and naturalSort takes its order
 * from naturalCompare.
 */
#include "host/core/StringUtils.h"

#include <algorithm>
#include <cctype>

namespace Kestrion::String
{
	std::vector<std::string> split(std::string_view text, const SplitOptions& options)
	{
		std::vector<std::string> parts;
		size_t start = 0;
		// Trimming comes before the empty test, so with trim and skipEmpty a part made only of
		// blanks is dropped too.
		auto take = [&](size_t end) {
			std::string part(text.substr(start, end - start));
			if (options.trim)
				part = trimCopy(part);
			if (!part.empty() || !options.skipEmpty)
				parts.push_back(std::move(part));
		};
		for (size_t i = 0; i < text.size(); ++i)
			if (options.separators.find(text[i]) != std::string::npos)
			{
				take(i);
				start = i + 1;
			}
		// The text after the last separator is a part as well: "a;" without skipEmpty gives "a"
		// and "", and an empty text gives one empty part.
		take(text.size());
		return parts;
	}

	std::vector<std::string> split(std::string_view text, std::string_view separators, bool skipEmpty)
	{
		return split(text, SplitOptions{std::string(separators), skipEmpty, false});
	}

	std::string trimCopy(std::string_view text, std::string_view chars)
	{
		size_t b = text.find_first_not_of(chars);
		if (b == std::string_view::npos)
			return {};
		size_t e = text.find_last_not_of(chars);
		return std::string(text.substr(b, e - b + 1));
	}

	std::string replaceAllCopy(std::string_view text, std::string_view from, std::string_view to)
	{
		// An empty pattern matches at every position without moving pos forward, so the loop below
		// would not end.
		if (from.empty())
			return std::string(text);
		std::string out;
		size_t pos = 0;
		// The search resumes behind each hit in the source, so inserted text is not searched
		// again: "aaa" with "aa" replaced by "b" gives "ba".
		for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size())
		{
			out.append(text.substr(pos, hit - pos));
			out.append(to);
		}
		out.append(text.substr(pos));
		return out;
	}

	std::string join(const std::vector<std::string>& parts, const std::string& separator)
	{
		std::string out;
		for (size_t i = 0; i < parts.size(); ++i)
		{
			if (i)
				out += separator;
			out += parts[i];
		}
		return out;
	}

	std::vector<std::string> splitCamelCase(std::string_view text)
	{
		std::vector<std::string> words;
		std::string word;
		auto flush = [&] {
			if (!word.empty())
				words.push_back(std::move(word));
			// A moved-from string has no specified content, so it is cleared before the next word
			// is collected.
			word.clear();
		};
		char previous = 0;
		for (char ch : text)
		{
			const auto c = static_cast<unsigned char>(ch);
			if (ch == '-' || ch == '_' || ch == '.' || std::isspace(c))
			{
				flush();
				// Forgetting the previous character keeps digitBoundary false at the start of the
				// next word.
				previous = 0;
				continue;
			}
			const auto p = static_cast<unsigned char>(previous);
			// Capitals in a row stay together: "ABCDef2" gives "ABCDef" and "2".
			const bool upperAfterLowerOrDigit = std::isupper(c) && (std::islower(p) || std::isdigit(p));
			const bool digitBoundary = previous && (bool(std::isdigit(c)) != bool(std::isdigit(p)));
			if (upperAfterLowerOrDigit || digitBoundary)
				flush();
			word += ch;
			previous = ch;
		}
		flush();
		return words;
	}

	bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
	bool endsWith(std::string_view text, std::string_view suffix)
	{
		// The size test comes first because the unsigned subtraction would wrap for a suffix
		// longer than the text.
		return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
	}

	std::string toLowerCopy(std::string_view text)
	{
		std::string out(text);
		std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
		return out;
	}

	std::string printable(std::string_view text, size_t maxLength)
	{
		// The limit counts input bytes before escaping, so the result can be longer than
		// maxLength.
		const bool cut = maxLength > 0 && text.size() > maxLength;
		if (cut)
			text = text.substr(0, maxLength);
		std::string out;
		out.reserve(text.size());
		auto escape = [&](unsigned char c) {
			static constexpr char kHex[] = "0123456789abcdef";
			out += "\\x";
			out += kHex[c >> 4];
			out += kHex[c & 15];
		};
		for (size_t i = 0; i < text.size(); ++i)
		{
			const auto c = static_cast<unsigned char>(text[i]);
			// A C1 character takes two bytes in UTF-8. Both are consumed but only the second is
			// shown: c2 9b becomes "\x9b".
			const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
			if (c < 0x20 || c == 0x7f)
				escape(c);
			else if (c == 0xc2 && next >= 0x80 && next <= 0x9f)
				escape(next), ++i;
			else
				out += char(c);
		}
		return cut ? out + "..." : out;
	}

	bool naturalCompare(std::string_view a, std::string_view b)
	{
		auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
		size_t i = 0, j = 0;
		while (i < a.size() && j < b.size())
		{
			if (isDigit(a[i]) && isDigit(b[j]))
			{
				// Digit runs are compared as text, not converted, so their length cannot overflow
				// a number. For "9" and "10" the lengths 1 and 2 already decide.
				size_t ei = i, ej = j;
				while (ei < a.size() && isDigit(a[ei]))
					++ei;
				while (ej < b.size() && isDigit(b[ej]))
					++ej;
				// Compare the runs without leading zeros by length, then digit by digit.
				size_t si = i, sj = j;
				// The last digit is kept even when it is zero, so "000" compares as "0".
				while (si + 1 < ei && a[si] == '0')
					++si;
				while (sj + 1 < ej && b[sj] == '0')
					++sj;
				if (ei - si != ej - sj)
					return ei - si < ej - sj;
				int c = a.substr(si, ei - si).compare(b.substr(sj, ej - sj));
				if (c != 0)
					return c < 0;
				i = ei, j = ej;
				continue;
			}
			if (a[i] != b[j])
				return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
			++i, ++j;
		}
		// One text is used up here, so the shorter remainder comes first. "01" and "1" both end
		// with nothing left, and neither precedes the other.
		return a.size() - i < b.size() - j;
	}
}

namespace Kestrion::Container
{
	void naturalSort(std::vector<std::string>& texts)
	{
		// Texts that compare as equal, such as "01" and "1", keep their input order.
		std::stable_sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) { return String::naturalCompare(a, b); });
	}
}
