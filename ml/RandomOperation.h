#pragma once
// Turns an operation into a randomised one. The wrapper owns the wrapped operation W and, per data
// item, draws once with its own generator whether W runs at all ("probability"); when it does, the
// derived class draws fresh values for W's randomised parameters (randomizeOperation) and W runs on
// the item with the wrapper's element filter and computing device.
//
// Configuration is split: W is configured from the block without the wrapper's own parameters, the
// wrapper from the block without W's parameters (a name both have reaches both). A saved
// configuration holds W's fixed parameters, "probability" and the derived class's ranges, never a
// drawn value. The randomised parameters are made optional, so a configuration may leave them out.
#include "host/core/ParameterBase.h"
#include "host/core/Properties.h"
#include "host/ml/DataItem.h"
#include "host/ml/Operation.h"
#include "host/ml/PropertiesUtils.h"
#include "ml/AdvancedParameter.h"

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace Kestrion::ML
{
	template <class W>
	class RandomOperation : public Operation
	{
	public:
		RandomOperation(const std::string& name, std::unique_ptr<W> wrapped, double probability)
			: Operation(name, wrapped ? wrapped->processingPolicy() : AllElements)
			, m_wrapped(std::move(wrapped))
		{
			p_probability.setValue(probability);
		}

		~RandomOperation() override = default;

		void process(DataItem& item) override
		{
			const float u = randomGenerator().getUniformReal(0.0f, 1.0f);
			if (static_cast<double>(u) > p_probability.value())
				return;
			m_wrapped->setElementFilter(elementFilter());
			m_wrapped->setComputingDevice(computingDevice());
			randomizeOperation(static_cast<const DataItem&>(item));
			m_wrapped->process(item);
		}
		using Operation::process;

		bool configure(const Properties& properties) override
		{
			Properties forWrapped = properties;
			for (const ParameterBase* own : parameters())
				if (!m_wrapped->parameter(own->name()))
					forWrapped.removeParam(own->name());
			if (!m_wrapped->configure(forWrapped))
				return false;
			Properties forWrapper = properties;
			for (const ParameterBase* theirs : m_wrapped->parameters())
				if (!parameter(theirs->name()))
					forWrapper.removeParam(theirs->name());
			return Operation::configure(forWrapper);
		}
		using Operation::configure;

		Properties configuration() const override
		{
			Properties result = m_wrapped->configuration();
			for (const ParameterBase* randomised : m_randomizedParameters)
			{
				Properties written;
				randomised->configuration(&written);
				for (const std::string& name : written.paramNames())
					result.removeParam(name);
			}
			detail::copyFrom(result, Operation::configuration());
			return result;
		}
		using Operation::configuration;

		/// The wrapper's keys and the wrapped operation's, but for those of the randomised
		/// parameters: their values are drawn, never read from a configuration.
		std::vector<std::string> configurationKeys() const override
		{
			std::vector<std::string> keys = Operation::configurationKeys();
			std::unordered_set<std::string> drawn;
			for (const ParameterBase* randomised : m_randomizedParameters)
			{
				drawn.insert(randomised->name());
				drawn.insert(randomised->deprecatedNames().begin(), randomised->deprecatedNames().end());
			}
			for (const std::string& key : m_wrapped->configurationKeys())
				if (!drawn.count(key))
					keys.push_back(key);
			return keys;
		}

		void setProcessingPolicy(ProcessingPolicy policy) override
		{
			Operation::setProcessingPolicy(policy);
			m_wrapped->setProcessingPolicy(policy);
		}
		void seedRandomEngine(std::uint32_t seed) override
		{
			Operation::seedRandomEngine(seed);
			m_wrapped->seedRandomEngine(seed);
		}
		void setComputingDevice(ComputingDevice device) override
		{
			Operation::setComputingDevice(device);
			m_wrapped->setComputingDevice(device);
		}
		void setErrorOnUnexpectedBehaviour(bool error) override
		{
			Operation::setErrorOnUnexpectedBehaviour(error);
			m_wrapped->setErrorOnUnexpectedBehaviour(error);
		}
		bool doesNotModifyInput() const override { return m_wrapped->doesNotModifyInput(); }

		/// Draws for the element the operation refers to; nothing by default.
		virtual void randomizeOperation(const DataElement*) {}

		/// Chooses the element the draws refer to and hands it to the element-level overload: the
		/// first admitted non-target image, else the first admitted non-target element, else the
		/// first admitted element (any element without a filter).
		virtual void randomizeOperation(const DataItem& item)
		{
			const auto elements = item.elements();
			const DataElement* chosen = nullptr;
			for (const auto& [name, element] : elements)
				if (element && admits(name) && !element->isTarget() && element->kind() == DataElement::ImageKind)
				{
					chosen = element.get();
					break;
				}
			if (!chosen)
				for (const auto& [name, element] : elements)
					if (element && admits(name) && !element->isTarget())
					{
						chosen = element.get();
						break;
					}
			if (!chosen)
				for (const auto& [name, element] : elements)
					if (admits(name))
					{
						chosen = element.get();
						break;
					}
			if (!chosen)
				warnOperationUnexpectedBehaviour("Could not find a relevant data to randomize the random operation.");
			randomizeOperation(chosen);
		}

		W& wrappedOperation() const { return *m_wrapped; }
		const std::unordered_set<ParameterBase*>& randomizedParameters() const { return m_randomizedParameters; }
		const AdvancedParameter<double>& probability() const { return p_probability; }

	protected:
		/// Declares the wrapped parameters that the derived class draws, and makes each optional.
		void setRandomizedParameters(const std::vector<ParameterBase*>& randomised)
		{
			m_randomizedParameters = std::unordered_set<ParameterBase*>(randomised.begin(), randomised.end());
			for (ParameterBase* parameter : m_randomizedParameters)
			{
				Properties block;
				parameter->configuration(&block);
				detail::setParamAttributes(block, parameter->name(), "required: false");
				parameter->configure(&block);
			}
		}

		std::unique_ptr<W> m_wrapped;
		AdvancedParameter<double> p_probability{"probability", 1.0, this, Optional};
		std::unordered_set<ParameterBase*> m_randomizedParameters;
	};
}
