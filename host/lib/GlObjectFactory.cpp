/*
 * Keeps one process-wide table of named object makers, each paired with a test that decides
 * whether it may be used for the given data and objects.
 */
#include "host/lib/GlObjectFactory.h"

namespace Kestrion
{
	GlObjectFactory& GlObjectFactory::get()
	{
		static GlObjectFactory factory;
		return factory;
	}

	bool GlObjectFactory::registerObject(const std::string& name, Create create, Applies applies)
	{
		// Empty functions are refused here because calling one later would throw
		// std::bad_function_call.
		return create && applies && m_entries.add(name, Functions{std::move(create), std::move(applies)});
	}

	std::vector<std::string> GlObjectFactory::applicableObjects(const std::vector<GlObject*>& objects, const Data* data) const
	{
		std::vector<std::string> out;
		m_entries.forEach([&](const std::string& name, const Functions& f) {
			if (f.applies(objects, data))
				out.push_back(name);
		});
		return out;
	}

	GlObject* GlObjectFactory::create(const std::string& name, const std::vector<GlObject*>& objects, Data* data) const
	{
		const Functions* f = m_entries.find(name);
		// The test runs again here, so a name listed earlier can still give null.
		return f && f->applies(objects, data) ? f->create(objects, data) : nullptr;
	}
}
