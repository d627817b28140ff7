#pragma once
// A linked GLSL program and its uniform arguments.
//
// Compilation and link failures are reported by a null result and the driver's log (returned to
// the caller and logged in category "GL.Program"), never by an exception.
//
// Arguments: setArgument() looks up the active uniform's declared type and converts the value to
// it, so that C++ doubles can feed `uniform float`/`vecN`/`matN` declarations (the usual case)
// as well as `double`/`dvecN`. Integer and boolean values feed any declaration (int, uint, bool,
// samplers, float); real values never feed integer declarations, since silent truncation would
// hide a wrong declaration. A value of the wrong component count is refused. Uniforms are set
// with glProgramUniform*, so no program needs to be bound and the bound program is untouched.
#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Kestrion::GL
{
	class Program
	{
	public:
		/// Compiles and links a vertex and a fragment shader; null on failure, with the driver's
		/// log in `log` (when given).
		static std::unique_ptr<Program> create(const std::string& vertexSource, const std::string& fragmentSource, std::string* log = nullptr);
		/// Compiles and links a compute shader; null on failure as create().
		static std::unique_ptr<Program> createCompute(const std::string& computeSource, std::string* log = nullptr);
		/// Compiles and links the vertex and fragment sources of the shader resource repository
		/// (names as "KestrionCT/Legacy/GlGeometryView.vert"), each behind a "#version 450" line
		/// and `defines`. `mode` is kept for the host's signature. Null on a missing source (logged
		/// in "GL.Program") or a failed build, as create().
		static std::unique_ptr<Program> createVertexFragment(const std::string& vertexName, const std::string& fragmentName, const std::string& defines = {}, int mode = 2, std::string* log = nullptr);
		~Program();
		Program(const Program&) = delete;
		Program& operator=(const Program&) = delete;

		unsigned int id() const { return m_id; }
		/// Makes this the current program (glUseProgram).
		void use() const;
		/// Runs `run`, a draw or dispatch with this program in use. While debug messages of
		/// "GL.Program" are kept, the program's first one is timed, the GPU waited for before and
		/// after, and logged as "First dispatch of program <fingerprint> in <ms> ms": a driver
		/// that makes the machine code only then (llvmpipe does) spends its compile time there
		/// rather than in the link.
		void dispatch(const std::function<void()>& run) const;

		/// Whether the linked program has an active uniform of that name (arrays by their bare name).
		bool hasArgument(const std::string& name) const;
		/// Sets a uniform, converted to its declared type; false when the uniform is not active
		/// (logged at level 1) or cannot take the value (logged at level 3).
		bool setArgument(const std::string& name, int value);
		bool setArgument(const std::string& name, bool value);
		bool setArgument(const std::string& name, float value);
		bool setArgument(const std::string& name, double value);
		bool setArgument(const std::string& name, const Eigen::Vector2d& value);
		bool setArgument(const std::string& name, const Eigen::Vector3d& value);
		bool setArgument(const std::string& name, const Eigen::Vector4d& value);
		bool setArgument(const std::string& name, const Eigen::Vector2i& value);
		bool setArgument(const std::string& name, const Eigen::Vector3i& value);
		bool setArgument(const std::string& name, const Eigen::Vector4i& value);
		/// Column-major, as GLSL's mat4.
		bool setArgument(const std::string& name, const Eigen::Matrix4d& value);
		/// A matrix array (`uniform mat4 a[N]`), up to N matrices.
		bool setArgument(const std::string& name, const std::vector<Eigen::Matrix4d>& values);
		/// An array (`uniform float a[N]` takes up to N values, `uniform vec4 a[N]` up to N groups of
		/// four) or one vector or matrix of that many components.
		bool setArgument(const std::string& name, const std::vector<float>& values);
		/// An integer or sampler array (`uniform sampler2D a[N]`: texture units), up to N values.
		bool setArgument(const std::string& name, const std::vector<int>& values);

		/// Texture units for the includes of one pass: each include takes the next free units for its
		/// samplers, so that several includes (an input and an update expression, say) never share
		/// one. Returns the first of `count` units; releaseTextureUnits() frees them all after the pass.
		int reserveTextureUnits(int count);
		int reservedTextureUnits() const { return m_reservedUnits; }
		void releaseTextureUnits() { m_reservedUnits = 0; }

		/// Number of programs compiled in this process so far (successful or not); lets tests and
		/// benchmarks check that repeated work hits the program cache.
		static std::uint64_t compilationCount();

	private:
		enum class ValueKind
		{
			Integer,
			Real
		};
		struct Uniform
		{
			int location = -1;
			unsigned int type = 0;
			int arraySize = 1;
		};

		explicit Program(unsigned int id);
		static std::unique_ptr<Program> link(const std::vector<std::pair<unsigned int, const std::string*>>& stages, std::string* log);
		void collectUniforms();
		bool setValues(const std::string& name, const double* values, int count, ValueKind kind);

		unsigned int m_id = 0;
		int m_reservedUnits = 0;
		std::string m_fingerprint;
		mutable bool m_dispatched = false;
		std::unordered_map<std::string, Uniform> m_uniforms;
	};
}
