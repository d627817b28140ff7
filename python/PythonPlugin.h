#pragma once
// The plug-in object of libKestrionPython: it finds a Python installation, loads it and keeps its
// interpreter for other plug-ins to borrow. Other plug-ins find it by walking the host's list of
// loaded plug-ins with a dynamic type test, so this type's run-time type information is part of
// the library's interface.
#include "host/core/Filesystem.h"
#include "host/lib/KestrionLibPlugin.h"

#include <optional>
#include <string>

namespace Kestrion
{
	class PythonInterpreter;

	class PythonPlugin : public KestrionLibPlugin
	{
	public:
		PythonPlugin();
		~PythonPlugin() override;

		std::string author() const override;
		std::string description() const override;
		/// 0 when started (with or without an interpreter), 2 when Python cannot or must not be
		/// loaded, 3 when no Python library was located.
		int init() override;

		static const char* id();

		bool isInterpreterRunning() const;
		/// The running interpreter, borrowed; null when none runs.
		PythonInterpreter* interpreter() const;

	private:
		Filesystem::Path m_pythonPath;
		std::string m_venvName;
		std::optional<std::string> m_pythonExecutable;
		PythonInterpreter* m_interpreter = nullptr;
	};
}
