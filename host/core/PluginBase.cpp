/*
 * Reads fields from descriptor texts and keeps the list of identifier functions that guards in
 * loaded libraries add and remove.
 */
#include "host/core/PluginBase.h"

#include "host/core/StringUtils.h"

#include <algorithm>
#include <mutex>

namespace Kestrion
{
	namespace PluginDescriptor
	{
		std::string field(std::string_view descriptor, std::string_view key)
		{
			for (const auto& part : String::split(descriptor, "|", false))
			{
				auto eq = part.find('=');
				// The first '=' ends the key: in "hostversion=4.4.6" it is at 11, and the value
				// starts at 12.
				if (eq != std::string::npos && std::string_view(part).substr(0, eq) == key)
					return part.substr(eq + 1);
			}
			return {};
		}

		bool hasMagic(std::string_view descriptor)
		{
			return descriptor.substr(0, descriptor.find('|')) == magic;
		}
	}

	PluginBase::~PluginBase() = default;

	namespace
	{
		struct Guards
		{
			std::mutex mutex;
			std::vector<PluginAutoRegistrationGuard::IdFunction> ids;
		};

		Guards& guards()
		{
			// Built on first use, so guards created by static initialisers find it ready whatever
			// the order of initialisation.
			static Guards g;
			return g;
		}
	}

	PluginAutoRegistrationGuard::PluginAutoRegistrationGuard(IdFunction id)
		: m_id(id)
	{
		std::lock_guard lock(guards().mutex);
		guards().ids.push_back(id);
	}

	PluginAutoRegistrationGuard::~PluginAutoRegistrationGuard()
	{
		std::lock_guard lock(guards().mutex);
		auto& ids = guards().ids;
		if (auto it = std::find(ids.begin(), ids.end(), m_id); it != ids.end())
			ids.erase(it);
	}

	std::vector<std::string> PluginAutoRegistrationGuard::loadedIds()
	{
		std::lock_guard lock(guards().mutex);
		std::vector<std::string> out;
		// A null function still gives an entry, an empty identifier.
		for (auto id : guards().ids)
			out.emplace_back(id ? id() : "");
		return out;
	}
}
