#include "host/ml/OperationFactory.h"

#include "host/core/Log.h"

namespace Kestrion::ML
{
	bool OperationFactory::registerType(const std::string& name, Builder builder)
	{
		if (!builder || m_entries.find([&](const Entry& e) { return e.name == name; }))
		{
			Log::logLazy(Log::Warning, "ML.Factory", [&] { return "Operation not registered, the name is taken or has no builder: " + name; });
			return false;
		}
		m_entries.add(Entry{name, std::move(builder)});
		return true;
	}

	std::unique_ptr<Operation> OperationFactory::create(const std::string& name, const std::optional<Properties>& properties) const
	{
		const Entry* e = m_entries.find([&](const Entry& e) { return e.name == name; });
		return e ? e->builder(properties) : nullptr;
	}

	std::vector<std::string> OperationFactory::names() const
	{
		std::vector<std::string> out;
		for (const auto& item : m_entries.items())
			out.push_back(item.value.name);
		return out;
	}

	OperationFactory& getCppOperationFactory()
	{
		static OperationFactory factory;
		return factory;
	}
}
