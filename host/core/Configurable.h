#pragma once
// An object whose settings are parameters. It visits its registered parameters, in registration
// order, when it is configured or its configuration is written, and re-emits every parameter
// change as its own change signal.
#include "frame/sdk/SignalImpl.h"

#include <memory>
#include <string_view>
#include <vector>

namespace Kestrion
{
	class ParameterBase;
	class Properties;

	class Configurable
	{
	public:
		Configurable();
		/// A copy starts with no parameters: its member parameters register themselves through
		/// ParameterBase::setParentFromCopy while they are copied.
		Configurable(const Configurable& other);
		Configurable& operator=(const Configurable&) { return *this; }
		virtual ~Configurable();

		virtual void configure(const Properties* properties);
		virtual void configuration(Properties* properties) const;
		/// Resets settings that are not parameters; parameters keep their values.
		virtual void configureDefaults() {}

		void registerParameter(ParameterBase* parameter);
		void unregisterParameter(ParameterBase* parameter);
		const std::vector<ParameterBase*>& parameters() const { return m_parameters; }
		/// The first registered parameter of that name, or null.
		ParameterBase* parameter(std::string_view name) const;

		/// Emitted whenever a registered parameter changes.
		SignalImpl<false> signalParametersChanged;

	private:
		std::vector<ParameterBase*> m_parameters;
		std::vector<std::shared_ptr<SignalConnection>> m_forwarding;
	};

	/// Process-wide record that lets parameters copied together with their owner find the copy.
	class ParameterCopyHelper
	{
	public:
		static ParameterCopyHelper& get();
		~ParameterCopyHelper();

		/// An owner copy is being built from `source`.
		void beginCopy(const Configurable* source, Configurable* copy);
		/// Forgets everything recorded for this owner, as source or as copy.
		void forgetOwner(const Configurable* owner);
		/// The copy built from `source`, if one is recorded.
		Configurable* copyOf(const Configurable* source) const;
		/// Drops what is recorded for one parameter's owner.
		void clearParentInfo(const ParameterBase* parameter);

	private:
		ParameterCopyHelper();
		struct Impl;
		std::unique_ptr<Impl> m_impl;
	};
}
