#include "host/lib/GlObjectFactory.h"

#include "host/core/Log.h"

namespace Kestrion
{
	GlObjectFactory& GlObjectFactory::get()
	{
		static GlObjectFactory factory;
		return factory;
	}

	bool GlObjectFactory::registerObject(const std::string& name, Create create, Applies applies)
	{
		if (!create || !applies || m_entries.find([&](const Entry& e) { return e.name == name; }))
		{
			Log::logLazy(Log::Warning, "GlObjectFactory", [&] { return "GL object not registered: " + name; });
			return false;
		}
		m_entries.add(Entry{name, std::move(create), std::move(applies)});
		return true;
	}

	std::vector<std::string> GlObjectFactory::applicableObjects(const std::vector<GlObject*>& objects, const Data* data) const
	{
		std::vector<std::string> out;
		for (const auto& item : m_entries.items())
			if (item.value.applies(objects, data))
				out.push_back(item.value.name);
		return out;
	}

	GlObject* GlObjectFactory::create(const std::string& name, const std::vector<GlObject*>& objects, Data* data) const
	{
		const Entry* e = m_entries.find([&](const Entry& e) { return e.name == name; });
		return e && e->applies(objects, data) ? e->create(objects, data) : nullptr;
	}

	std::vector<std::string> GlObjectFactory::names() const
	{
		std::vector<std::string> out;
		for (const auto& item : m_entries.items())
			out.push_back(item.value.name);
		return out;
	}
}
