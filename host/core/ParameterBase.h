#pragma once
// What every parameter has regardless of its value type: name, owner, change signal, deprecated
// names and display attributes. Parameter<T> and SubProperty<T> (frame/sdk) build on it.
#include "frame/sdk/SignalImpl.h"

#include <map>
#include <string>
#include <vector>

namespace Kestrion
{
	class Configurable;
	class Properties;

	class ParameterBase
	{
	public:
		explicit ParameterBase(std::string name);
		ParameterBase(const ParameterBase&) = delete;
		ParameterBase& operator=(const ParameterBase&) = delete;
		virtual ~ParameterBase();

		virtual void configure(const Properties* properties) = 0;
		virtual void configuration(Properties* properties) const = 0;
		virtual const std::string& name() const { return m_name; }

		void setAttribute(const std::string& key, const std::string& value) { m_attributes[key] = value; }
		/// The attribute's value, or empty when unset.
		std::string attribute(const std::string& key) const;
		const std::map<std::string, std::string>& attributes() const { return m_attributes; }
		void setLabel(const std::string& label) { setAttribute("label", label); }
		void addDeprecatedName(const std::string& name) { m_deprecatedNames.push_back(name); }
		const std::vector<std::string>& deprecatedNames() const { return m_deprecatedNames; }
		Configurable* owner() const { return m_owner; }

		/// The copy constructors' only registration step: when `source` is a member of an owner
		/// that is being copied, this parameter is registered with that owner's copy.
		void setParentFromCopy(const ParameterBase& source);

		/// Emitted on every real change of the value.
		SignalImpl<false> signalValueChanged;

	protected:
		std::map<std::string, std::string> m_attributes;
		std::vector<std::string> m_deprecatedNames;
		std::string m_name;

	private:
		friend class Configurable;
		Configurable* m_owner = nullptr;
	};
}
