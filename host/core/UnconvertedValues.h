#pragma once
// Which stored values a reader met that did not convert to their entries' types (Properties
// logs each and keeps the target's value).
#include <string>
#include <utility>
#include <vector>

namespace Kestrion::PropertiesDetail
{
	/// While alive, collects on its thread every entry whose text was not read, whatever the
	/// log level: a reader of stored data refuses what it would otherwise replace by a default.
	class UnconvertedValues
	{
	public:
		UnconvertedValues();
		~UnconvertedValues();
		UnconvertedValues(const UnconvertedValues&) = delete;
		UnconvertedValues& operator=(const UnconvertedValues&) = delete;
		/// (key, text) of each entry not read, in the order met.
		const std::vector<std::pair<std::string, std::string>>& values() const { return m_values; }

	private:
		friend void noteUnconverted(const std::string&, const std::string&);
		UnconvertedValues* m_previous;
		std::vector<std::pair<std::string, std::string>> m_values;
	};

	/// Called by Properties for each value it does not read.
	void noteUnconverted(const std::string& key, const std::string& text);
}
