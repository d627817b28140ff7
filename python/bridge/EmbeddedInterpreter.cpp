// The interpreter bridge for one Python minor version: it embeds the CPython it is compiled
// against. It is linked to that Python's library, which the Python plug-in has already opened with
// its symbols visible to everything loaded later (extension modules such as numpy's are not linked
// to it and find its symbols that way).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "python/PythonInterpreter.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

namespace
{
	using namespace Kestrion;

	/// The Python object that stands for a host data object: it shares ownership with the caller.
	struct DataObject
	{
		PyObject_HEAD std::shared_ptr<Data>* data;
	};

	void dataDealloc(PyObject* self)
	{
		delete reinterpret_cast<DataObject*>(self)->data;
		PyTypeObject* type = Py_TYPE(self);
		type->tp_free(self);
		Py_DECREF(type);
	}

	/// Replaces the set's frames by one float image holding all elements of a float32 buffer in
	/// order.
	PyObject* assignArray(PyObject* self, PyObject* array)
	{
		auto set = std::dynamic_pointer_cast<SharedImageSet>(*reinterpret_cast<DataObject*>(self)->data);
		if (!set)
		{
			PyErr_SetString(PyExc_TypeError, "assign_array needs an image set");
			return nullptr;
		}
		Py_buffer view;
		if (PyObject_GetBuffer(array, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0)
			return nullptr;
		std::string format = view.format ? view.format : "B";
		if (view.itemsize != 4 || (format != "f" && format != "<f" && format != "=f"))
		{
			PyBuffer_Release(&view);
			PyErr_Format(PyExc_TypeError, "assign_array expects float32 data, got items of format '%s'", format.c_str());
			return nullptr;
		}
		Py_ssize_t count = view.len / view.itemsize;
		if (count <= 0 || count > Py_ssize_t(std::numeric_limits<int>::max()))
		{
			PyBuffer_Release(&view);
			PyErr_SetString(PyExc_ValueError, "assign_array expects between 1 and 2^31 - 1 values");
			return nullptr;
		}
		try
		{
			auto image = std::make_unique<TypedImage<float>>(int(count), 1, 1, 1);
			std::memcpy(image->data(), view.buf, size_t(count) * sizeof(float));
			PyBuffer_Release(&view);
			set->clear();
			set->add(std::unique_ptr<MemImage>(std::move(image)));
		}
		catch (const std::bad_alloc&)
		{
			PyBuffer_Release(&view);
			return PyErr_NoMemory();
		}
		Py_RETURN_NONE;
	}

	PyMethodDef g_setMethods[] = {
		{"assign_array", assignArray, METH_O, "Replaces the set's images by one float image with the values of a float32 array."},
		{nullptr, nullptr, 0, nullptr}};

	PyType_Slot g_setSlots[] = {
		{Py_tp_dealloc, reinterpret_cast<void*>(dataDealloc)},
		{Py_tp_methods, g_setMethods},
		{Py_tp_doc, const_cast<char*>("An image set of the host.")},
		{0, nullptr}};

	PyType_Spec g_setSpec = {"kestrion.SharedImageSet", sizeof(DataObject), 0, Py_TPFLAGS_DEFAULT, g_setSlots};

	PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "kestrion", "Host data handed to Python.", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

	PyObject* g_setType = nullptr;

	PyObject* initModule()
	{
		PyObject* module = PyModule_Create(&g_module);
		if (!module)
			return nullptr;
		PyObject* type = PyType_FromSpec(&g_setSpec);
		if (!type || PyModule_AddObjectRef(module, "SharedImageSet", type) != 0)
		{
			Py_XDECREF(type);
			Py_DECREF(module);
			return nullptr;
		}
		Py_XSETREF(g_setType, type);
		return module;
	}

	/// The pending Python exception as Python prints it; clears it.
	std::string takeError()
	{
		PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
		PyErr_Fetch(&type, &value, &traceback);
		if (!type)
			return "Unknown Python error";
		PyErr_NormalizeException(&type, &value, &traceback);
		if (traceback && value)
			PyException_SetTraceback(value, traceback);
		std::string text;
		if (PyObject* module = PyImport_ImportModule("traceback"))
		{
			PyObject* lines = PyObject_CallMethod(module, "format_exception", "OOO", type, value ? value : Py_None, traceback ? traceback : Py_None);
			if (lines)
			{
				PyObject* empty = PyUnicode_FromString("");
				PyObject* joined = empty ? PyUnicode_Join(empty, lines) : nullptr;
				if (const char* utf8 = joined ? PyUnicode_AsUTF8(joined) : nullptr)
					text = utf8;
				Py_XDECREF(joined);
				Py_XDECREF(empty);
				Py_DECREF(lines);
			}
			Py_DECREF(module);
		}
		if (text.empty())
		{
			PyErr_Clear();
			PyObject* name = PyObject_GetAttrString(type, "__name__");
			PyObject* message = value ? PyObject_Str(value) : nullptr;
			const char* n = name ? PyUnicode_AsUTF8(name) : nullptr;
			const char* m = message ? PyUnicode_AsUTF8(message) : nullptr;
			text = std::string(n ? n : "Exception") + ": " + (m ? m : "");
			Py_XDECREF(name);
			Py_XDECREF(message);
		}
		PyErr_Clear();
		Py_XDECREF(type);
		Py_XDECREF(value);
		Py_XDECREF(traceback);
		while (!text.empty() && text.back() == '\n')
			text.pop_back();
		return text;
	}

	/// Holds the interpreter lock for one call, on whatever thread makes it.
	class Gil
	{
	public:
		Gil() : m_state(PyGILState_Ensure()) {}
		~Gil() { PyGILState_Release(m_state); }
		Gil(const Gil&) = delete;
		Gil& operator=(const Gil&) = delete;

	private:
		PyGILState_STATE m_state;
	};

	/// Releases the lock that the starting thread holds after start-up, and takes it back when
	/// destroyed (on the same thread).
	class ReleasedLock : public InterpreterHold
	{
	public:
		ReleasedLock() : m_state(PyEval_SaveThread()) {}
		~ReleasedLock() override { PyEval_RestoreThread(m_state); }

	private:
		PyThreadState* m_state;
	};

	void throwStatus(const PyStatus& status)
	{
		std::string text = status.err_msg ? status.err_msg : "Python could not start";
		if (status.func)
			text = std::string(status.func) + ": " + text;
		throw std::runtime_error(text);
	}

	class EmbeddedInterpreter : public PythonInterpreter
	{
	public:
		EmbeddedInterpreter(std::string libpython, std::string bridgeDir, std::wstring executable, std::string venvName)
			: m_libpython(std::move(libpython))
			, m_bridgeDir(std::move(bridgeDir))
			, m_executable(std::move(executable))
			, m_venvName(std::move(venvName))
		{
		}

		~EmbeddedInterpreter() override
		{
			if (!m_started || !Py_IsInitialized())
				return;
			PyGILState_Ensure();
			Py_CLEAR(g_setType);
			Py_FinalizeEx();
		}

		std::string version() const override
		{
			std::string text = Py_GetVersion();
			auto firstPoint = text.find('.');
			auto secondPoint = firstPoint == std::string::npos ? firstPoint : text.find_first_not_of("0123456789", firstPoint + 1);
			return text.substr(0, secondPoint);
		}

		void initialize() override
		{
			if (m_started)
				return;
			PyConfig config;
			PyConfig_InitPythonConfig(&config);
			// The host owns the process's signals (Ctrl-C cancels its tasks) and its command line.
			config.install_signal_handlers = 0;
			config.parse_argv = 0;
			PyStatus status = PyStatus_Ok();
			if (!m_executable.empty())
			{
				// With its executable Python finds its prefix, and a virtual environment's
				// pyvenv.cfg beside it.
				status = PyConfig_SetString(&config, &config.program_name, m_executable.c_str());
				if (!PyStatus_Exception(status))
					status = PyConfig_SetString(&config, &config.executable, m_executable.c_str());
			}
			else
			{
				// Without one Python would look "python3" up on PATH, which may name another
				// installation; the home is the installation this library belongs to.
				std::string home = homeOfLibrary();
				if (!home.empty())
					status = PyConfig_SetBytesString(&config, &config.home, home.c_str());
				// sys.executable, which child processes and multiprocessing start, must be this
				// installation's interpreter too, not the first python3 on PATH.
				const std::string executable = executableOfHome(home);
				if (!executable.empty() && !PyStatus_Exception(status))
					status = PyConfig_SetBytesString(&config, &config.program_name, executable.c_str());
				if (!executable.empty() && !PyStatus_Exception(status))
					status = PyConfig_SetBytesString(&config, &config.executable, executable.c_str());
			}
			if (PyStatus_Exception(status))
			{
				PyConfig_Clear(&config);
				throwStatus(status);
			}
			if (PyImport_AppendInittab("kestrion", &initModule) != 0)
			{
				PyConfig_Clear(&config);
				throw std::runtime_error("Could not add the module kestrion");
			}
			status = Py_InitializeFromConfig(&config);
			PyConfig_Clear(&config);
			if (PyStatus_Exception(status))
				throwStatus(status);
			m_started = true;
			m_startThread = PyThread_get_thread_ident();
			PyObject* path = PySys_GetObject("path");
			PyObject* dir = PyUnicode_DecodeFSDefault(m_bridgeDir.c_str());
			if (!path || !dir || PyList_Append(path, dir) != 0)
			{
				Py_XDECREF(dir);
				throw std::runtime_error(takeError());
			}
			Py_DECREF(dir);
		}

		std::unique_ptr<InterpreterHold> createHold() override
		{
			if (!m_started)
				throw std::runtime_error("The Python interpreter was not started");
			return std::make_unique<ReleasedLock>();
		}

		void setApplicationController(ApplicationController& controller) override { m_controller = &controller; }

		void execute(const std::string& code) override
		{
			requireStarted();
			Gil gil;
			PyObject* globals = mainDict();
			PyObject* result = PyRun_String(code.c_str(), Py_file_input, globals, globals);
			if (!result)
				throw std::runtime_error(takeError());
			Py_DECREF(result);
		}

		std::vector<std::shared_ptr<Data>> evaluate(const std::string& expression, Variables& variables) override
		{
			requireStarted();
			Gil gil;
			PyObject* locals = PyDict_New();
			if (!locals)
				throw std::runtime_error(takeError());
			for (auto& [name, data] : variables)
			{
				if (!std::dynamic_pointer_cast<SharedImageSet>(data))
				{
					Py_DECREF(locals);
					throw std::runtime_error("Only image sets can be handed to Python; \"" + name + "\" is none");
				}
				PyObject* object = wrap(data);
				if (!object || PyDict_SetItemString(locals, name.c_str(), object) != 0)
				{
					Py_XDECREF(object);
					Py_DECREF(locals);
					throw std::runtime_error(takeError());
				}
				Py_DECREF(object);
			}
			PyObject* result = PyRun_String(expression.c_str(), Py_eval_input, mainDict(), locals);
			Py_DECREF(locals);
			if (!result)
				throw std::runtime_error(takeError());
			std::vector<std::shared_ptr<Data>> out;
			if (g_setType && PyObject_TypeCheck(result, reinterpret_cast<PyTypeObject*>(g_setType)))
				out.push_back(*reinterpret_cast<DataObject*>(result)->data);
			Py_DECREF(result);
			return out;
		}

		void runFile(const std::string& path) override
		{
			requireStarted();
			const std::string source = readScript(path);
			Gil gil;
			runScript(path, source);
		}

		void runFileWithin(const std::string& path, double seconds, ScriptStop& stop) override
		{
			requireStarted();
			stop = {};
			const std::string source = readScript(path);
			Gil gil;
			// Python's signal handlers can be set, and run, only on the thread that started it.
			const bool signals = PyThread_get_thread_ident() == m_startThread;
			PyObject* watch = signals ? watchStopSignals() : nullptr;
			// Without Python's handlers a SIGINT would reach the program's own: the limit then raises the
			// exception directly.
			Deadline deadline(seconds, watch != nullptr, PyThread_get_thread_ident());
			std::string error;
			try
			{
				runScript(path, source);
			}
			catch (const std::runtime_error& e)
			{
				error = e.what();
			}
			stop.timedOut = deadline.finish();
			if (watch)
				stop.signal = endStopSignalWatch(watch);
			// The deadline's own interruption arrives as SIGINT too.
			if (stop.timedOut && stop.signal == SIGINT)
				stop.signal = 0;
			if (!error.empty())
				throw std::runtime_error(error);
		}

	private:
		void requireStarted() const
		{
			if (!m_started)
				throw std::runtime_error("The Python interpreter was not started");
		}

		static std::string readScript(const std::string& path)
		{
			std::ifstream in(path, std::ios::binary);
			if (!in)
				throw std::runtime_error("FileNotFoundError: Could not open the Python script " + path);
			return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		}

		/// Runs the source in the main module with __file__ set; the caller holds the lock.
		static void runScript(const std::string& path, const std::string& source)
		{
			PyObject* globals = mainDict();
			PyObject* file = PyUnicode_DecodeFSDefault(path.c_str());
			if (!file || PyDict_SetItemString(globals, "__file__", file) != 0)
			{
				Py_XDECREF(file);
				throw std::runtime_error(takeError());
			}
			Py_DECREF(file);
			PyObject* code = Py_CompileString(source.c_str(), path.c_str(), Py_file_input);
			PyObject* result = code ? PyEval_EvalCode(code, globals, globals) : nullptr;
			Py_XDECREF(code);
			std::string error = result ? std::string() : takeError();
			Py_XDECREF(result);
			if (PyDict_DelItemString(globals, "__file__") != 0)
				PyErr_Clear();
			if (!error.empty())
				throw std::runtime_error(error);
		}

		static constexpr int k_stopSignals[] = {SIGINT, SIGTERM, SIGHUP};

		/// Ends the time limit's wait when the script is done; past the limit it interrupts the
		/// script, again every second, since a script may catch one KeyboardInterrupt.
		class Deadline
		{
		public:
			Deadline(double seconds, bool bySignal, unsigned long scriptThread)
				: m_scriptThread(scriptThread)
			{
				if (!(seconds > 0.0))
					return;
				const pthread_t target = pthread_self();
				// Python waits for the lock while this thread starts; it needs none until it interrupts.
				m_thread = std::thread([this, seconds, bySignal, target] {
					std::unique_lock<std::mutex> lock(m_mutex);
					auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
					while (!m_done)
					{
						if (m_wake.wait_until(lock, until) != std::cv_status::timeout || m_done)
							continue;
						m_timedOut = true;
						if (bySignal)
							// Also ends a blocking call such as time.sleep, which a pending exception would not.
							pthread_kill(target, SIGINT);
						else
						{
							// Python's lock first, as the script's thread takes them; a script that
							// ended meanwhile must not get the exception in later code.
							lock.unlock();
							PyGILState_STATE state = PyGILState_Ensure();
							lock.lock();
							if (!m_done)
								PyThreadState_SetAsyncExc(m_scriptThread, PyExc_KeyboardInterrupt);
							lock.unlock();
							PyGILState_Release(state);
							lock.lock();
						}
						until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
					}
				});
			}
			~Deadline() { finish(); }
			Deadline(const Deadline&) = delete;
			Deadline& operator=(const Deadline&) = delete;

			/// Stops the wait (the caller holds Python's lock, which the waiting thread may need:
			/// it is let go meanwhile); true when the limit had passed.
			bool finish()
			{
				if (m_thread.joinable())
				{
					{
						std::lock_guard<std::mutex> lock(m_mutex);
						m_done = true;
					}
					m_wake.notify_all();
					Py_BEGIN_ALLOW_THREADS m_thread.join();
					Py_END_ALLOW_THREADS
				}
				return m_timedOut;
			}

		private:
			unsigned long m_scriptThread;
			std::mutex m_mutex;
			std::condition_variable m_wake;
			bool m_done = false;
			bool m_timedOut = false;
			std::thread m_thread;
		};

		/// Puts Python's handlers on the stop signals, each raising KeyboardInterrupt and noting
		/// its number; returns the namespace that holds the notes, with the program's handlers.
		PyObject* watchStopSignals()
		{
			for (size_t i = 0; i < std::size(k_stopSignals); ++i)
				sigaction(k_stopSignals[i], nullptr, &m_savedHandlers[i]);
			PyObject* space = PyDict_New();
			if (!space)
			{
				PyErr_Clear();
				return nullptr;
			}
			static const char* const code = R"(import signal as _signal
stopped = []
def _stop(signum, frame):
    stopped.append(signum)
    raise KeyboardInterrupt(_signal.Signals(signum).name)
for _s in (_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP):
    _signal.signal(_s, _stop)
)";
			PyObject* builtins = PyEval_GetBuiltins();
			PyDict_SetItemString(space, "__builtins__", builtins);
			PyObject* result = PyRun_String(code, Py_file_input, space, space);
			if (!result)
			{
				// The script runs all the same, bounded by its time limit only.
				PyErr_Clear();
				restoreStopSignals(space);
				Py_DECREF(space);
				return nullptr;
			}
			Py_DECREF(result);
			return space;
		}

		/// Gives the stop signals back to the program's handlers; returns the first signal noted.
		int endStopSignalWatch(PyObject* space)
		{
			int first = 0;
			if (PyObject* stopped = PyDict_GetItemString(space, "stopped"); stopped && PyList_Check(stopped) && PyList_Size(stopped) > 0)
				first = int(PyLong_AsLong(PyList_GetItem(stopped, 0)));
			restoreStopSignals(space);
			Py_DECREF(space);
			PyErr_Clear();
			return first;
		}

		/// Python's record of the handlers goes back to the default (or at its end Python would set
		/// the program's signals to the default), then the program's handlers return; the signals
		/// wait meanwhile, so none arrives while neither handler is set.
		void restoreStopSignals(PyObject* space)
		{
			sigset_t stop, old;
			sigemptyset(&stop);
			for (int signal : k_stopSignals)
				sigaddset(&stop, signal);
			pthread_sigmask(SIG_BLOCK, &stop, &old);
			static const char* const code = "for _s in (_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP):\n    _signal.signal(_s, _signal.SIG_DFL)\n";
			// A signal tripped just before may raise in this code instead of the script: try again.
			for (int attempt = 0; attempt < 3; ++attempt)
			{
				PyObject* result = PyRun_String(code, Py_file_input, space, space);
				const bool done = result != nullptr;
				Py_XDECREF(result);
				PyErr_Clear();
				if (done)
					break;
			}
			for (size_t i = 0; i < std::size(k_stopSignals); ++i)
				sigaction(k_stopSignals[i], &m_savedHandlers[i], nullptr);
			pthread_sigmask(SIG_SETMASK, &old, nullptr);
		}

		static PyObject* mainDict()
		{
			// Borrowed references: __main__ lives as long as the interpreter.
			return PyModule_GetDict(PyImport_AddModule("__main__"));
		}

		static PyObject* wrap(const std::shared_ptr<Data>& data)
		{
			if (!g_setType)
			{
				// The module is built when first imported.
				PyObject* module = PyImport_ImportModule("kestrion");
				if (!module)
					return nullptr;
				Py_DECREF(module);
			}
			auto* type = reinterpret_cast<PyTypeObject*>(g_setType);
			auto* object = reinterpret_cast<DataObject*>(type->tp_alloc(type, 0));
			if (!object)
				return nullptr;
			object->data = new (std::nothrow) std::shared_ptr<Data>(data);
			if (!object->data)
			{
				Py_DECREF(object);
				return PyErr_NoMemory();
			}
			return reinterpret_cast<PyObject*>(object);
		}

		/// The first folder above the library's that holds this version's standard library.
		std::string homeOfLibrary() const
		{
			std::error_code ec;
			std::filesystem::path dir = std::filesystem::path(m_libpython).parent_path();
			const std::string stdlib = "lib/python" + std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION) + "/os.py";
			for (; !dir.empty(); dir = dir.parent_path())
			{
				if (std::filesystem::exists(dir / stdlib, ec))
					return dir.string();
				if (dir == dir.parent_path())
					break;
			}
			return {};
		}

		/// The interpreter of the installation at `home`: bin/python3.X, else bin/python3; empty
		/// when it has neither.
		static std::string executableOfHome(const std::string& home)
		{
			if (home.empty())
				return {};
			std::error_code ec;
			const std::filesystem::path bin = std::filesystem::path(home) / "bin";
			for (const std::string& name : {"python" + std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION), std::string("python3")})
				if (std::filesystem::is_regular_file(bin / name, ec))
					return (bin / name).string();
			return {};
		}

		std::string m_libpython;
		std::string m_bridgeDir;
		std::wstring m_executable;
		std::string m_venvName;
		ApplicationController* m_controller = nullptr;
		bool m_started = false;
		/// The thread that started Python, the only one its signal handlers run on.
		unsigned long m_startThread = 0;
		struct sigaction m_savedHandlers[std::size(k_stopSignals)] = {};
	};
}

extern "C" __attribute__((visibility("default"))) Kestrion::PythonInterpreter* createPythonInterpreter(const char* libpythonPath, const char* bridgeDir, const wchar_t* executable, const char* venvName)
{
	try
	{
		return new EmbeddedInterpreter(libpythonPath ? libpythonPath : "", bridgeDir ? bridgeDir : "", executable ? executable : L"", venvName ? venvName : "");
	}
	catch (...)
	{
		return nullptr;
	}
}
