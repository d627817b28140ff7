#include "host/gl/Program.h"

#include "host/core/Log.h"
#include "host/core/Resource.h"
#include "host/gl/GlError.h"
#include "host/gl/ProgramBuilds.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace Kestrion::GL
{
	namespace
	{
		constexpr const char* s_category = "GL.Program";
		std::atomic<std::uint64_t> s_compilations{0};

		struct BuildLog
		{
			std::mutex mutex;
			std::vector<ProgramBuild> records;
		};
		BuildLog& buildLog()
		{
			static BuildLog log;
			return log;
		}
		constexpr size_t kMaxBuildRecords = 10000;

		/// FNV-1a over every stage's text, as 16 hex digits.
		std::string fingerprint(const std::vector<std::pair<unsigned int, const std::string*>>& stages)
		{
			std::uint64_t h = 14695981039346656037ull;
			for (const auto& stage : stages)
				for (const char c : *stage.second)
					h = (h ^ std::uint8_t(c)) * 1099511628211ull;
			char text[17];
			std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(h));
			return text;
		}

		/// The first "// " comment line of a source, shortened: generated sources may have none.
		std::string programName(const std::string& source)
		{
			size_t at = 0;
			while (at < source.size())
			{
				const size_t end = std::min(source.find('\n', at), source.size());
				if (source.compare(at, 3, "// ") == 0)
					return source.substr(at + 3, std::min<size_t>(end - at - 3, 72));
				at = end + 1;
			}
			return "(generated)";
		}

		enum class Base
		{
			Float,
			Double,
			Int,
			UInt,
			Bool,
			Unknown
		};
		struct TypeInfo
		{
			Base base = Base::Unknown;
			int components = 0;
		};

		bool isSamplerOrImage(GLenum type)
		{
			// Samplers and images are set as texture unit / image unit indices (plain ints).
			switch (type)
			{
				case GL_SAMPLER_1D: case GL_SAMPLER_2D: case GL_SAMPLER_3D: case GL_SAMPLER_CUBE:
				case GL_SAMPLER_2D_SHADOW: case GL_SAMPLER_2D_ARRAY: case GL_SAMPLER_BUFFER: case GL_SAMPLER_2D_RECT:
				case GL_INT_SAMPLER_2D: case GL_INT_SAMPLER_3D: case GL_UNSIGNED_INT_SAMPLER_2D: case GL_UNSIGNED_INT_SAMPLER_3D:
				case GL_IMAGE_2D: case GL_IMAGE_3D: case GL_INT_IMAGE_2D: case GL_INT_IMAGE_3D:
				case GL_UNSIGNED_INT_IMAGE_2D: case GL_UNSIGNED_INT_IMAGE_3D:
					return true;
			}
			return false;
		}

		TypeInfo typeInfo(GLenum type)
		{
			switch (type)
			{
				case GL_FLOAT: return {Base::Float, 1};
				case GL_FLOAT_VEC2: return {Base::Float, 2};
				case GL_FLOAT_VEC3: return {Base::Float, 3};
				case GL_FLOAT_VEC4: return {Base::Float, 4};
				case GL_FLOAT_MAT2: return {Base::Float, 4};
				case GL_FLOAT_MAT3: return {Base::Float, 9};
				case GL_FLOAT_MAT4: return {Base::Float, 16};
				case GL_DOUBLE: return {Base::Double, 1};
				case GL_DOUBLE_VEC2: return {Base::Double, 2};
				case GL_DOUBLE_VEC3: return {Base::Double, 3};
				case GL_DOUBLE_VEC4: return {Base::Double, 4};
				case GL_DOUBLE_MAT4: return {Base::Double, 16};
				case GL_INT: return {Base::Int, 1};
				case GL_INT_VEC2: return {Base::Int, 2};
				case GL_INT_VEC3: return {Base::Int, 3};
				case GL_INT_VEC4: return {Base::Int, 4};
				case GL_UNSIGNED_INT: return {Base::UInt, 1};
				case GL_UNSIGNED_INT_VEC2: return {Base::UInt, 2};
				case GL_UNSIGNED_INT_VEC3: return {Base::UInt, 3};
				case GL_UNSIGNED_INT_VEC4: return {Base::UInt, 4};
				case GL_BOOL: return {Base::Bool, 1};
				case GL_BOOL_VEC2: return {Base::Bool, 2};
				case GL_BOOL_VEC3: return {Base::Bool, 3};
				case GL_BOOL_VEC4: return {Base::Bool, 4};
			}
			if (isSamplerOrImage(type))
				return {Base::Int, 1};
			return {};
		}

		/// Calls the setter of `components` components (glProgramUniform1fv ... 4fv and the like).
		template <class T>
		void setVector(std::array<void (*)(GLuint, GLint, GLsizei, const T*), 4> setters, GLuint program, GLint location, int components, GLsizei elements, const T* data)
		{
			setters[static_cast<size_t>(components - 1)](program, location, elements, data);
		}

		/// The info log of a shader (glGetShaderiv, glGetShaderInfoLog) or program (glGetProgram...).
		template <class GetParameter, class GetLog>
		std::string infoLog(GLuint object, GetParameter getParameter, GetLog getLog)
		{
			GLint length = 0;
			getParameter(object, GL_INFO_LOG_LENGTH, &length);
			std::string text(static_cast<size_t>(std::max(length, 1)), '\0');
			getLog(object, length, nullptr, text.data());
			text.resize(std::char_traits<char>::length(text.c_str()));
			return text;
		}

		const char* stageName(GLenum stage)
		{
			switch (stage)
			{
				case GL_VERTEX_SHADER: return "vertex";
				case GL_FRAGMENT_SHADER: return "fragment";
				case GL_COMPUTE_SHADER: return "compute";
			}
			return "shader";
		}

		/// Compiles one stage; 0 on failure with the driver's log appended to `log`.
		GLuint compileStage(GLenum stage, const std::string& source, std::string& log)
		{
			GLuint shader = glCreateShader(stage);
			const char* text = source.c_str();
			glShaderSource(shader, 1, &text, nullptr);
			glCompileShader(shader);
			GLint ok = GL_FALSE;
			glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
			if (ok == GL_TRUE)
				return shader;
			log += std::string(stageName(stage)) + " shader: " + infoLog(shader, glGetShaderiv, glGetShaderInfoLog);
			glDeleteShader(shader);
			return 0;
		}
	}

	Program::Program(unsigned int id)
		: m_id(id)
	{
	}

	Program::~Program()
	{
		if (m_id)
			glDeleteProgram(m_id);
	}

	std::uint64_t Program::compilationCount()
	{
		return s_compilations.load();
	}

	std::unique_ptr<Program> Program::create(const std::string& vertexSource, const std::string& fragmentSource, std::string* log)
	{
		return link({{GL_VERTEX_SHADER, &vertexSource}, {GL_FRAGMENT_SHADER, &fragmentSource}}, log);
	}

	std::unique_ptr<Program> Program::createCompute(const std::string& computeSource, std::string* log)
	{
		return link({{GL_COMPUTE_SHADER, &computeSource}}, log);
	}

	std::unique_ptr<Program> Program::createVertexFragment(const std::string& vertexName, const std::string& fragmentName, const std::string& defines, int, std::string* log)
	{
		const auto vertex = Resource::query(vertexName);
		const auto fragment = Resource::query(fragmentName);
		if (!vertex || !fragment)
		{
			const std::string message = "No shader source " + (vertex ? fragmentName : vertexName);
			Log::log(Log::Error, "GL.Program", message);
			if (log)
				*log = message;
			return nullptr;
		}
		const std::string header = "#version 450\n" + defines;
		return create(header + std::string(vertex->text()), header + std::string(fragment->text()), log);
	}

	std::unique_ptr<Program> Program::link(const std::vector<std::pair<unsigned int, const std::string*>>& stages, std::string* log)
	{
		++s_compilations;
		const auto start = std::chrono::steady_clock::now();
		std::string messages;
		std::vector<GLuint> shaders;
		for (const auto& [stage, source] : stages)
			shaders.push_back(compileStage(stage, *source, messages));

		GLuint program = 0;
		if (messages.empty())
		{
			program = glCreateProgram();
			for (GLuint shader : shaders)
				glAttachShader(program, shader);
			glLinkProgram(program);
			GLint ok = GL_FALSE;
			glGetProgramiv(program, GL_LINK_STATUS, &ok);
			if (ok != GL_TRUE)
			{
				messages = "link: " + infoLog(program, glGetProgramiv, glGetProgramInfoLog);
				glDeleteProgram(program);
				program = 0;
			}
		}
		for (GLuint shader : shaders)
		{
			if (shader)
				glDeleteShader(shader);
		}
		takeErrors("Program::create");
		if (!stages.empty())
		{
			// The driver may compile on link or on the first query of the status: both are inside.
			ProgramBuild record{programName(*stages.back().second), fingerprint(stages), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
			Log::logLazy(Log::Debug, s_category, [&] {
				char ms[32];
				std::snprintf(ms, sizeof(ms), "%.1f", 1e3 * record.seconds);
				return "Built program " + record.fingerprint + " in " + ms + " ms: " + record.name;
			});
			BuildLog& b = buildLog();
			std::lock_guard lock(b.mutex);
			if (b.records.size() < kMaxBuildRecords)
				b.records.push_back(std::move(record));
		}

		if (!program)
		{
			Log::log(Log::Warning, s_category, "Shader program failed to build: " + messages);
			if (log)
				*log = messages;
			return nullptr;
		}
		if (log)
			log->clear();
		std::unique_ptr<Program> result(new Program(program));
		result->m_fingerprint = fingerprint(stages);
		result->collectUniforms();
		return result;
	}

	void Program::collectUniforms()
	{
		GLint count = 0, maxLength = 0;
		glGetProgramiv(m_id, GL_ACTIVE_UNIFORMS, &count);
		glGetProgramiv(m_id, GL_ACTIVE_UNIFORM_MAX_LENGTH, &maxLength);
		std::string name(static_cast<size_t>(std::max(maxLength, 1)), '\0');
		for (GLint i = 0; i < count; ++i)
		{
			GLsizei length = 0;
			GLint size = 0;
			GLenum type = 0;
			glGetActiveUniform(m_id, static_cast<GLuint>(i), maxLength, &length, &size, &type, name.data());
			std::string uniformName(name.data(), static_cast<size_t>(length));
			const int location = glGetUniformLocation(m_id, uniformName.c_str());
			if (location < 0)
				continue; // a member of a uniform block: not set through setArgument
			// Arrays are reported as "a[0]"; callers name them "a".
			if (uniformName.size() > 3 && uniformName.compare(uniformName.size() - 3, 3, "[0]") == 0)
				uniformName.resize(uniformName.size() - 3);
			m_uniforms[uniformName] = Uniform{location, type, size};
		}
	}

	void Program::use() const
	{
		glUseProgram(m_id);
	}

	void Program::dispatch(const std::function<void()>& run) const
	{
		const bool timed = !m_dispatched && Log::g_globalLevel <= Log::Debug && Log::isAccepted(Log::Debug, s_category);
		m_dispatched = true;
		if (!timed)
		{
			run();
			return;
		}
		glFinish();
		const auto start = std::chrono::steady_clock::now();
		run();
		glFinish();
		char ms[32];
		std::snprintf(ms, sizeof(ms), "%.1f", 1e3 * std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
		Log::log(Log::Debug, s_category, "First dispatch of program " + m_fingerprint + " in " + ms + " ms");
	}

	bool Program::hasArgument(const std::string& name) const
	{
		return m_uniforms.count(name) != 0;
	}

	bool Program::setValues(const std::string& name, const double* values, int count, ValueKind kind)
	{
		const auto found = m_uniforms.find(name);
		if (found == m_uniforms.end())
		{
			Log::logLazy(Log::Debug, s_category, [&] { return "No active uniform \"" + name + "\""; });
			return false;
		}
		const Uniform& uniform = found->second;
		const TypeInfo info = typeInfo(uniform.type);
		const bool fitsOne = count == info.components;
		// Arrays take whole elements (scalars, vectors or matrices), up to the declared length.
		const bool fitsArray = count >= info.components && count % info.components == 0 && count / info.components <= uniform.arraySize;
		auto refuse = [&](const char* reason) {
			Log::log(Log::Warning, s_category, "Uniform \"" + name + "\" " + reason);
			return false;
		};
		if (info.base == Base::Unknown)
			return refuse("has a type that cannot be set");
		if (!fitsOne && !fitsArray)
			return refuse("has another number of components than the value");
		const bool realIntoInteger = kind == ValueKind::Real && (info.base == Base::Int || info.base == Base::UInt || info.base == Base::Bool);
		if (realIntoInteger)
			return refuse("is declared integer or boolean but was given a real value");

		if (info.base == Base::UInt && std::any_of(values, values + count, [](double v) { return v < 0; }))
			return refuse("is declared unsigned but was given a negative value");

		const GLsizei elements = count / info.components;
		switch (info.base)
		{
			case Base::Float:
			{
				const std::vector<GLfloat> f(values, values + count);
				if (uniform.type == GL_FLOAT_MAT4)
					glProgramUniformMatrix4fv(m_id, uniform.location, elements, GL_FALSE, f.data());
				else if (uniform.type == GL_FLOAT_MAT3)
					glProgramUniformMatrix3fv(m_id, uniform.location, elements, GL_FALSE, f.data());
				else if (uniform.type == GL_FLOAT_MAT2)
					glProgramUniformMatrix2fv(m_id, uniform.location, elements, GL_FALSE, f.data());
				else
					setVector({glProgramUniform1fv, glProgramUniform2fv, glProgramUniform3fv, glProgramUniform4fv}, m_id, uniform.location, info.components, elements, f.data());
				break;
			}
			case Base::Double:
				if (uniform.type == GL_DOUBLE_MAT4)
					glProgramUniformMatrix4dv(m_id, uniform.location, elements, GL_FALSE, values);
				else
					setVector({glProgramUniform1dv, glProgramUniform2dv, glProgramUniform3dv, glProgramUniform4dv}, m_id, uniform.location, info.components, elements, values);
				break;
			case Base::Int:
			case Base::Bool:
			{
				const std::vector<GLint> v(values, values + count);
				setVector({glProgramUniform1iv, glProgramUniform2iv, glProgramUniform3iv, glProgramUniform4iv}, m_id, uniform.location, info.components, elements, v.data());
				break;
			}
			case Base::UInt:
			{
				const std::vector<GLuint> v(values, values + count);
				setVector({glProgramUniform1uiv, glProgramUniform2uiv, glProgramUniform3uiv, glProgramUniform4uiv}, m_id, uniform.location, info.components, elements, v.data());
				break;
			}
			case Base::Unknown: break;
		}
		return takeErrors("Program::setArgument") == GL_NO_ERROR;
	}

	bool Program::setArgument(const std::string& name, int value)
	{
		const double v = value;
		return setValues(name, &v, 1, ValueKind::Integer);
	}
	bool Program::setArgument(const std::string& name, bool value)
	{
		const double v = value ? 1.0 : 0.0;
		return setValues(name, &v, 1, ValueKind::Integer);
	}
	bool Program::setArgument(const std::string& name, float value)
	{
		const double v = value;
		return setValues(name, &v, 1, ValueKind::Real);
	}
	bool Program::setArgument(const std::string& name, double value)
	{
		return setValues(name, &value, 1, ValueKind::Real);
	}
	bool Program::setArgument(const std::string& name, const Eigen::Vector2d& value)
	{
		return setValues(name, value.data(), 2, ValueKind::Real);
	}
	bool Program::setArgument(const std::string& name, const Eigen::Vector3d& value)
	{
		return setValues(name, value.data(), 3, ValueKind::Real);
	}
	bool Program::setArgument(const std::string& name, const Eigen::Vector4d& value)
	{
		return setValues(name, value.data(), 4, ValueKind::Real);
	}
	bool Program::setArgument(const std::string& name, const Eigen::Vector2i& value)
	{
		const Eigen::Vector2d v = value.cast<double>();
		return setValues(name, v.data(), 2, ValueKind::Integer);
	}
	bool Program::setArgument(const std::string& name, const Eigen::Vector3i& value)
	{
		const Eigen::Vector3d v = value.cast<double>();
		return setValues(name, v.data(), 3, ValueKind::Integer);
	}
	bool Program::setArgument(const std::string& name, const Eigen::Vector4i& value)
	{
		const Eigen::Vector4d v = value.cast<double>();
		return setValues(name, v.data(), 4, ValueKind::Integer);
	}
	bool Program::setArgument(const std::string& name, const Eigen::Matrix4d& value)
	{
		return setValues(name, value.data(), 16, ValueKind::Real);
	}
	bool Program::setArgument(const std::string& name, const std::vector<Eigen::Matrix4d>& values)
	{
		std::vector<double> v;
		v.reserve(values.size() * 16);
		for (const auto& m : values)
			v.insert(v.end(), m.data(), m.data() + 16);
		return setValues(name, v.data(), static_cast<int>(v.size()), ValueKind::Real);
	}
	bool Program::setArgument(const std::string& name, const std::vector<int>& values)
	{
		const std::vector<double> v(values.begin(), values.end());
		return setValues(name, v.data(), static_cast<int>(v.size()), ValueKind::Integer);
	}
	bool Program::setArgument(const std::string& name, const std::vector<float>& values)
	{
		const std::vector<double> v(values.begin(), values.end());
		return setValues(name, v.data(), static_cast<int>(v.size()), ValueKind::Real);
	}

	int Program::reserveTextureUnits(int count)
	{
		const int first = m_reservedUnits;
		m_reservedUnits += count;
		return first;
	}

	std::vector<ProgramBuild> programBuilds()
	{
		BuildLog& b = buildLog();
		std::lock_guard lock(b.mutex);
		return b.records;
	}
}
