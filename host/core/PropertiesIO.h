#pragma once
// Properties to and from XML text (format code 0).
//
//   <propertyfile version="1.1">
//     <property name="block"> <attribute key="k" value="v"/>
//       <param name="key" value="text" [null="1"] [default="text"] [defaultNull="1"] [type="n"]>
//         <attribute key="min" value="0"/>
//       </param>
//       <property name="child"> ... </property>
//     </property>
//   </propertyfile>
//
// Blocks nest at most kMaxDepth levels (the outermost block is level 1); deeper text is refused,
// so hostile files cannot exhaust the stack of the recursive readers, writers and copies.
#include "host/core/Properties.h"

#include <memory>
#include <string>
#include <string_view>

namespace Kestrion::PropertiesIO
{
	constexpr int kMaxDepth = 256;

	/// The block as text; `format` 0 is the XML form above. Empty for an unknown format.
	std::string saveToString(const Properties& properties, int format = 0, const std::string& unused = {});
	/// The block read from text; null when the text cannot be parsed, with the reason in `error`.
	std::unique_ptr<Properties> loadFromString(std::string_view text, int format = 0, std::string* error = nullptr);

	/// Reads or writes a file in the same form; false/null on failure, with the reason in `error`
	/// (a failed save leaves any existing file unchanged).
	bool saveToFile(const Properties& properties, const std::string& path, std::string* error = nullptr);
	std::unique_ptr<Properties> loadFromFile(const std::string& path, std::string* error = nullptr);
}
