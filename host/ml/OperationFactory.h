#pragma once
// Machine-learning operations (augmentations and preprocessing steps of the host's pipelines),
// created by name from optional settings.
#include "host/core/Configurable.h"
#include "host/core/PluginNamedRegistry.h"
#include "host/core/Properties.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kestrion::ML
{
	class Operation : public Configurable
	{
	public:
		~Operation() override = default;
	};

	class OperationFactory
	{
	public:
		using Builder = std::function<std::unique_ptr<Operation>(const std::optional<Properties>&)>;

		/// A second registration of a name keeps the first and logs a warning ("ML.Factory").
		bool registerType(const std::string& name, Builder builder);
		/// A new operation of that name, or null when the name is unknown.
		std::unique_ptr<Operation> create(const std::string& name, const std::optional<Properties>& properties = std::nullopt) const;
		std::vector<std::string> names() const { return m_builders.names(); }

	private:
		PluginNamedRegistry<Builder> m_builders{"machine-learning operations", "ML.Factory"};
	};

	OperationFactory& getCppOperationFactory();

	/// Builder of an operation class: default-constructed, then configured when settings are given.
	template <class T>
	std::unique_ptr<Operation> makeUniqueOperation(const std::optional<Properties>& properties)
	{
		auto operation = std::make_unique<T>();
		if (properties)
			operation->configure(&*properties);
		return operation;
	}
}
