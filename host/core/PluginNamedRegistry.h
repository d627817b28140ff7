#pragma once
// A registry of values by unique name whose entries belong to the plug-in that added them (see
// PluginOwnedList.h). A second registration of a name is refused with a warning; the first stays.
#include "host/core/Log.h"
#include "host/core/PluginOwnedList.h"

#include <string>
#include <vector>

namespace Kestrion
{
	template <class T>
	class PluginNamedRegistry
	{
	public:
		/// `what` names the entries in the host's summaries and warnings ("GL objects");
		/// `category` is the log category of the warning.
		PluginNamedRegistry(std::string what, std::string category)
			: m_category(std::move(category))
			, m_what(what)
			, m_entries(std::move(what))
		{
		}

		bool add(const std::string& name, T value)
		{
			if (find(name))
			{
				Log::logLazy(Log::Warning, m_category, [&] { return "Already registered in " + m_what + ": " + name; });
				return false;
			}
			m_entries.add(Entry{name, std::move(value)});
			return true;
		}

		const T* find(const std::string& name) const
		{
			const Entry* e = m_entries.find([&](const Entry& e) { return e.name == name; });
			return e ? &e->value : nullptr;
		}

		/// Names in registration order.
		std::vector<std::string> names() const
		{
			std::vector<std::string> out;
			for (const auto& item : m_entries.items())
				out.push_back(item.value.name);
			return out;
		}

		template <class F>
		void forEach(F visit) const
		{
			for (const auto& item : m_entries.items())
				visit(item.value.name, item.value.value);
		}

	private:
		struct Entry
		{
			std::string name;
			T value;
		};
		std::string m_category;
		std::string m_what;
		PluginOwnedList<Entry> m_entries;
	};
}
