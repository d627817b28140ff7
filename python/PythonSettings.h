#pragma once
// The Python plug-in's persistent settings record. Constructing a record loads the stored values,
// destroying it stores them again, so a record is made where it is needed and dropped at once.
#include "frame/sdk/Parameter.h"
#include "host/core/Configurable.h"

#include <string>
#include <vector>

namespace Kestrion
{
	class PythonSettings : public Configurable
	{
	public:
		enum ConsoleType : int
		{
			None = 0,
			Standard = 1,
			IPython = 2
		};

		PythonSettings();
		~PythonSettings() override;
		PythonSettings(const PythonSettings&) = delete;
		PythonSettings& operator=(const PythonSettings&) = delete;

		void configuration(Properties* properties) const override;

		/// The known environments; "environments" holds them in the host's text form of a list.
		std::vector<std::string> environmentsList() const;
		/// Replaces the known environments; "environments" signals only when its text changes.
		void setEnvironmentsList(const std::vector<std::string>& list);

		/// Lists the Python libraries that the dynamic loader finds by their standard names, newest
		/// version first, as the known environments, and makes the first one active when none is.
		void autoDetectPythonEnvironments();

		Parameter<ConsoleType> consoleType{"consoleType", None, this};
		Parameter<std::string> consoleStartupCommands{"consoleStartupCommands", std::string(), this};
		Parameter<std::string> startupScript{"startupScript", std::string(), this};
		Parameter<bool> dontModifySysPath{"dontModifySysPath", false, this};
		/// The Python to use: an interpreter executable or a Python library.
		Parameter<std::string> activeEnvironment{"activeEnvironment", std::string(), this};
		Parameter<std::string> environments{"environments", std::string(), this};
		/// Cleared at start-up; set by whatever notices that a start did not complete.
		Parameter<bool> lastInitializationCrashed{"lastInitializationCrashed", false, this};
		/// Seconds the start-up script may run before KeyboardInterrupt is raised in it; 0: no limit.
		Parameter<int> startupScriptTimeLimit{"startupScriptTimeLimit", 60, this};
	};

	/// A stored console type is taken as it is, also one this version does not know.
	template <>
	struct EnumValidity<PythonSettings::ConsoleType>
	{
		static std::optional<bool> isValid(int) { return true; }
	};
}
