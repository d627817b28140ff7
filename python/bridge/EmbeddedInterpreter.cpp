// The interpreter bridge for one Python minor version: it embeds the CPython it is compiled
// against. It is linked to that Python's library, which the Python plug-in has already opened with
// its symbols visible to everything loaded later (extension modules such as numpy's are not linked
// to it and find its symbols that way).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "python/PythonInterpreter.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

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
			PyStatus status;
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
			std::ifstream in(path, std::ios::binary);
			if (!in)
				throw std::runtime_error("FileNotFoundError: Could not open the Python script " + path);
			std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
			Gil gil;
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

	private:
		void requireStarted() const
		{
			if (!m_started)
				throw std::runtime_error("The Python interpreter was not started");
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

		std::string m_libpython;
		std::string m_bridgeDir;
		std::wstring m_executable;
		std::string m_venvName;
		ApplicationController* m_controller = nullptr;
		bool m_started = false;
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
