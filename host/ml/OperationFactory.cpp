#include "host/ml/OperationFactory.h"

namespace Kestrion::ML
{
	Factory::Factory() = default;
	Factory::~Factory() = default;

	bool Factory::addCreator(const std::string& name, const std::function<std::unique_ptr<detail::Creator>()>& make)
	{
		if (creator(name))
		{
			if (!m_allowReregistration)
			{
				Log::log(Log::Warning, "ML.Factory", "Skipping type registration: '" + name + "' is already registered");
				return false;
			}
			Log::log(Log::Warning, "ML.Factory", "Re-registration: '" + name + "' is already registered");
			m_creators.removeIf([&](const Entry& e) { return e.name == name; });
		}
		if (m_logRegistrations)
			Log::log(Log::Info, "ML.Factory", "Registering type: " + name);
		m_creators.add(Entry{name, make()});
		return true;
	}

	const detail::Creator* Factory::creator(const std::string& name) const
	{
		const Entry* entry = m_creators.find([&](const Entry& e) { return e.name == name; });
		return entry ? entry->creator.get() : nullptr;
	}

	std::unique_ptr<Operation> Factory::create(const std::string& name, std::optional<Properties> properties) const
	{
		const detail::Creator* found = creator(name);
		return found ? found->create(std::move(properties)) : nullptr;
	}

	std::unique_ptr<Operation> Factory::createOnDefaults(const std::string& name, const Properties& given) const
	{
		const std::unique_ptr<Operation> probe = create(name);
		if (!probe)
			return nullptr;
		Properties settings = probe->configuration();
		for (const auto& entry : given.entries())
		{
			if (entry.null)
				settings.removeParam(entry.name);
			else
				settings.setParamText(entry.name, entry.text);
			if (!entry.attributes.empty())
				settings.setParamAttributes(entry.name, entry.attributes);
		}
		return create(name, std::move(settings));
	}

	std::vector<std::string> Factory::names() const
	{
		std::vector<std::string> out;
		for (const auto& item : m_creators.items())
			out.push_back(item.value.name);
		return out;
	}

	Factory& getCppOperationFactory()
	{
		static Factory factory;
		return factory;
	}
}
