#pragma once
// String helpers the host offers to plug-ins.
#include <string>
#include <string_view>
#include <vector>

namespace Kestrion::String
{
	struct SplitOptions
	{
		std::string separators = ";";
		bool skipEmpty = true;
		bool trim = false;
	};

	/// Splits at any of the separator characters; empty parts are dropped by default.
	std::vector<std::string> split(std::string_view text, const SplitOptions& options = {});
	std::vector<std::string> split(std::string_view text, std::string_view separators, bool skipEmpty = true);

	/// Removes the given characters from both ends.
	std::string trimCopy(std::string_view text, std::string_view chars = " \t\r\n");
	std::string replaceAllCopy(std::string_view text, std::string_view from, std::string_view to);
	std::string join(const std::vector<std::string>& parts, const std::string& separator);
	/// Words of an identifier: a new word starts at an upper-case letter after a lower-case one or
	/// a digit, and where letters and digits meet; '-', '_', '.' and blanks only separate.
	/// "transformationSetup-12" gives "transformation", "Setup", "12".
	std::vector<std::string> splitCamelCase(std::string_view text);
	bool startsWith(std::string_view text, std::string_view prefix);
	bool endsWith(std::string_view text, std::string_view suffix);
	std::string toLowerCopy(std::string_view text);
	/// The text made safe to print on a terminal: control characters (C0, DEL and the UTF-8 forms
	/// of C1, which carry escape sequences) become "\xNN"; with `maxLength` > 0 a longer text is
	/// cut there and marked with "...".
	std::string printable(std::string_view text, size_t maxLength = 0);
	/// Natural order: runs of digits compare by their numeric value ("3.9" < "3.10"), everything
	/// else by its bytes. True when `a` comes before `b`.
	bool naturalCompare(std::string_view a, std::string_view b);
}

namespace Kestrion::Container
{
	/// Stable sort of texts in natural order (String::naturalCompare).
	void naturalSort(std::vector<std::string>& texts);
}
