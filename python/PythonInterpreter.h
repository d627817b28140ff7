#pragma once
// The embedded Python interpreter as this plug-in, its per-version bridges and the plug-ins that
// borrow it see it. A bridge library, one per Python minor version, makes the object
// (createPythonInterpreter); the Python plug-in owns it; other plug-ins borrow it and call it from
// any thread without a lock: the interpreter serialises the calls itself.
//
// Every failure is reported as std::runtime_error whose text is the Python exception as Python
// prints it: traceback, type and message.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Kestrion
{
	class ApplicationController;
	class Data;

	/// Returned by createHold; while it lives, other threads may run Python code.
	class InterpreterHold
	{
	public:
		virtual ~InterpreterHold() = default;
	};

	/// What ended a script run by runFileWithin before its end, if anything.
	struct ScriptStop
	{
		/// The stop signal (SIGINT, SIGTERM or SIGHUP) that arrived during the run; 0 when none.
		int signal = 0;
		/// Whether the time limit passed.
		bool timedOut = false;
	};

	class PythonInterpreter
	{
	public:
		using Variables = std::unordered_map<std::string, std::shared_ptr<Data>>;

		virtual ~PythonInterpreter() = default;

		/// Major and minor version of the running Python, such as "3.11".
		virtual std::string version() const = 0;
		/// Evaluates an expression with each variable visible under its name (image sets as
		/// kestrion.SharedImageSet objects, which Python code may fill in place). Returns the data
		/// object the expression yields, if any.
		virtual std::vector<std::shared_ptr<Data>> evaluate(const std::string& expression, Variables& variables) = 0;
		/// Runs a script file in the main module.
		virtual void runFile(const std::string& path) = 0;
		/// Runs code in the main module; what it defines stays visible to later calls.
		virtual void execute(const std::string& code) = 0;
		/// Starts the interpreter; called once after creation.
		virtual void initialize() = 0;
		virtual void setApplicationController(ApplicationController& controller) = 0;
		/// Lets other threads run Python code until the returned object is destroyed.
		virtual std::unique_ptr<InterpreterHold> createHold() = 0;
		/// Runs a script file as runFile does, bounded: a stop signal (SIGINT, SIGTERM, SIGHUP)
		/// that arrives meanwhile, and the end of `seconds` (0: no limit), raise KeyboardInterrupt in
		/// it; `stop` tells which happened. The handlers of those signals are the caller's again when
		/// it returns; a caught signal is not passed on (the caller decides). Signals reach Python
		/// code only on the thread that started the interpreter; elsewhere only the time limit
		/// applies, at the script's next Python instruction.
		virtual void runFileWithin(const std::string& path, double seconds, ScriptStop& stop) = 0;
	};
}

extern "C"
{
	/// The entry point of a bridge library. `executable` is empty (never null) when the Python was
	/// chosen as a library; `venvName` may be empty. Returns a new interpreter owned by the caller,
	/// or null; never throws.
	using CreatePythonInterpreterFunction = Kestrion::PythonInterpreter* (*)(const char* libpythonPath, const char* bridgeDir, const wchar_t* executable, const char* venvName);
}
