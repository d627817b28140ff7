#pragma once
// Paths as the host passes them around: a text, compared by its bytes.
#include <filesystem>
#include <string>
#include <string_view>

namespace Kestrion::Filesystem
{
	class Path
	{
	public:
		Path() = default;
		Path(std::string text) : m_text(std::move(text)) {}
		Path(const char* text) : m_text(text ? text : "") {}
		Path(std::string_view text) : m_text(text) {}
		Path(const std::filesystem::path& p) : m_text(p.string()) {}

		const std::string& string() const { return m_text; }
		std::filesystem::path std() const { return std::filesystem::path(m_text); }
		bool empty() const { return m_text.empty(); }

		/// Appends a component with one separator.
		Path operator/(std::string_view component) const { return Path((std::filesystem::path(m_text) / std::filesystem::path(component)).string()); }
		Path parentPath() const { return Path(std::filesystem::path(m_text).parent_path().string()); }
		std::string fileName() const { return std::filesystem::path(m_text).filename().string(); }
		std::string extension() const { return std::filesystem::path(m_text).extension().string(); }
		bool exists() const { return !m_text.empty() && std::filesystem::exists(std::filesystem::path(m_text)); }

		friend bool operator==(const Path&, const Path&) = default;
		friend auto operator<=>(const Path&, const Path&) = default;

	private:
		std::string m_text;
	};
}
