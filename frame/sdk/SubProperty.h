#pragma once
// A parameter whose value is itself a configurable object, written as a named sub-block of its
// owner's properties. Every change inside the held object is forwarded as a change of the
// sub-property through exactly one connection. Two forms:
//   SubProperty<T>                  holds one object of the configurable class T;
//   SubProperty<std::unique_ptr<C>> owns an object of C or a class derived from it, or none.
#include "host/core/Configurable.h"
#include "host/core/ParameterBase.h"
#include "host/core/Properties.h"

#include <memory>
#include <type_traits>
#include <utility>

namespace Kestrion
{
	namespace SubPropertyDetail
	{
		/// The forwarding connection from a held configurable to the sub-property's own signal.
		template <class Self>
		void connectForwarding(Self& self, const Configurable* held)
		{
			if (!held || held->signalParametersChanged.isConnectedTo(&self))
				return;
			Self* target = &self;
			held->signalParametersChanged.connect(static_cast<const SignalReceiver*>(target), [target] { target->signalValueChanged.emitSignal(); });
		}

		inline std::vector<PropertiesDetail::Attribute> attributeList(const std::map<std::string, std::string>& attributes)
		{
			std::vector<PropertiesDetail::Attribute> list;
			for (const auto& [k, v] : attributes)
				list.emplace_back(k, v);
			return list;
		}
	}

	/// Value form.
	template <class T>
	class SubProperty : public ParameterBase, public SignalReceiver
	{
		static_assert(std::is_base_of_v<Configurable, T>, "a sub-property holds a configurable object");

	public:
		template <class... Args>
		explicit SubProperty(std::string name, Args&&... args)
			: ParameterBase(std::move(name))
			, m_value(std::forward<Args>(args)...)
		{
			SubPropertyDetail::connectForwarding(*this, &m_value);
		}

		SubProperty(const SubProperty& other)
			: ParameterBase(other.name())
			, SignalReceiver()
			, m_value()
		{
			setParentFromCopy(other);
			*this = other;
		}

		SubProperty& operator=(const SubProperty& other)
		{
			if (this == &other)
				return *this;
			{
				SignalBlocker block(signalValueChanged);
				m_value.signalParametersChanged.disconnect(static_cast<const SignalReceiver*>(this));
				m_value = other.m_value;
				SubPropertyDetail::connectForwarding(*this, &m_value);
				m_attributes = other.m_attributes;
			}
			signalValueChanged.emitSignal();
			return *this;
		}

		SubProperty& operator=(SubProperty&& other)
		{
			if (this == &other)
				return *this;
			{
				SignalBlocker block(signalValueChanged);
				m_value.signalParametersChanged.disconnect(static_cast<const SignalReceiver*>(this));
				m_value = std::move(other.m_value);
				SubPropertyDetail::connectForwarding(*this, &m_value);
				m_attributes = other.m_attributes;
			}
			signalValueChanged.emitSignal();
			return *this;
		}

		~SubProperty() override
		{
			if (owner())
				owner()->unregisterParameter(this);
		}

		/// Replaces the held object; emits once, whatever the assignment changed inside it.
		template <class U>
		void setValue(U&& value)
		{
			{
				SignalBlocker block(signalValueChanged);
				m_value = std::forward<U>(value);
				SubPropertyDetail::connectForwarding(*this, &m_value);
			}
			signalValueChanged.emitSignal();
		}

		void configure(const Properties* properties) override
		{
			if (!properties)
				return;
			if (const Properties* block = properties->subProperties(name()))
				m_value.configure(block);
		}

		void configuration(Properties* properties) const override
		{
			if (!properties)
				return;
			Properties* block = properties->subProperties(name(), true);
			m_value.configuration(block);
			block->setName(name());
			block->setAttributes(SubPropertyDetail::attributeList(m_attributes));
		}

		T& value() { return m_value; }
		const T& value() const { return m_value; }
		T* operator->() { return &m_value; }
		const T* operator->() const { return &m_value; }
		T& operator*() { return m_value; }
		const T& operator*() const { return m_value; }

	private:
		T m_value;
	};

	/// Pointer form: owns an object of C (or of a derived class), or none.
	template <class C>
	class SubProperty<std::unique_ptr<C>> : public ParameterBase, public SignalReceiver
	{
		static_assert(std::is_base_of_v<Configurable, C>, "a sub-property holds a configurable object");

	public:
		SubProperty(std::string name, std::unique_ptr<C> value = nullptr)
			: ParameterBase(std::move(name))
			, m_value(std::move(value))
		{
			SubPropertyDetail::connectForwarding(*this, m_value.get());
		}

		SubProperty(std::string name, std::unique_ptr<C> value, Configurable* owner)
			: SubProperty(std::move(name), std::move(value))
		{
			if (owner)
				owner->registerParameter(this);
		}

		SubProperty(const SubProperty&) = delete;
		SubProperty& operator=(const SubProperty&) = delete;

		SubProperty(SubProperty&& other)
			: ParameterBase(other.name())
		{
			setParentFromCopy(other);
			{
				SignalBlocker block(signalValueChanged);
				takeFrom(other);
				m_attributes = other.m_attributes;
			}
			signalValueChanged.emitSignal();
		}

		SubProperty& operator=(SubProperty&& other)
		{
			if (this == &other)
				return *this;
			{
				SignalBlocker block(signalValueChanged);
				takeFrom(other);
				m_attributes = other.m_attributes;
			}
			signalValueChanged.emitSignal();
			return *this;
		}

		~SubProperty() override
		{
			if (owner())
				owner()->unregisterParameter(this);
			m_value.reset();
		}

		/// Takes over the new object (or none) and deletes the previous one; emits once.
		template <class D>
		void setValue(std::unique_ptr<D> value)
		{
			{
				SignalBlocker block(signalValueChanged);
				m_value = std::move(value);
				SubPropertyDetail::connectForwarding(*this, m_value.get());
			}
			signalValueChanged.emitSignal();
		}
		void setValue(std::nullptr_t) { setValue(std::unique_ptr<C>()); }

		void configure(const Properties* properties) override
		{
			if (!properties || !m_value)
				return;
			if (const Properties* block = properties->subProperties(name()))
				m_value->configure(block);
		}

		void configuration(Properties* properties) const override
		{
			if (!properties)
				return;
			if (!m_value)
			{
				if (const Properties* stale = properties->subProperties(name()))
					properties->deleteSubProperty(stale);
				return;
			}
			Properties* block = properties->subProperties(name(), true);
			m_value->configuration(block);
			block->setName(name());
			auto list = SubPropertyDetail::attributeList(m_attributes);
			list.emplace_back("doNotDeleteIfEmpty", "1");
			block->setAttributes(std::move(list));
		}

		C* get() const { return m_value.get(); }
		C* operator->() const { return m_value.get(); }
		C& operator*() const { return *m_value; }
		explicit operator bool() const { return bool(m_value); }
		const std::unique_ptr<C>& value() const { return m_value; }
		/// Hands the held object over; the sub-property then holds none (no signal).
		std::unique_ptr<C> release()
		{
			if (m_value)
				m_value->signalParametersChanged.disconnect(static_cast<const SignalReceiver*>(this));
			return std::move(m_value);
		}

	private:
		void takeFrom(SubProperty& other)
		{
			if (m_value)
				m_value->signalParametersChanged.disconnect(static_cast<const SignalReceiver*>(this));
			m_value.reset();
			if (other.m_value)
			{
				other.m_value->signalParametersChanged.disconnect(static_cast<const SignalReceiver*>(&other));
				m_value = std::move(other.m_value);
				SubPropertyDetail::connectForwarding(*this, m_value.get());
			}
		}

		std::unique_ptr<C> m_value;
	};
}
