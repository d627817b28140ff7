#pragma once
// A GL program as the receiver of the uniform values that expression nodes, masks and expression
// includes set. Values go through Program::setArgument, which converts them to the declared types.
#include "host/gl/Program.h"
#include "host/lib/ImageMathUniformSink.h"

namespace Kestrion::GL
{
	class ProgramUniformSink : public ImageMath::UniformSink
	{
	public:
		explicit ProgramUniformSink(Program& program)
			: m_program(program)
		{
		}
		void setArgument(const std::string& name, int value) override { m_program.setArgument(name, value); }
		void setArgument(const std::string& name, bool value) override { m_program.setArgument(name, value); }
		void setArgument(const std::string& name, float value) override { m_program.setArgument(name, value); }
		void setArgument(const std::string& name, double value) override { m_program.setArgument(name, value); }
		void setArgument(const std::string& name, const Eigen::Vector2d& value) override { m_program.setArgument(name, value); }
		void setArgument(const std::string& name, const Eigen::Vector3d& value) override { m_program.setArgument(name, value); }
		void setArgument(const std::string& name, const std::vector<float>& value) override { m_program.setArgument(name, value); }
		void setArgument(const std::string& name, const Eigen::Matrix4d& value) override { m_program.setArgument(name, value); }

	protected:
		Program& m_program;
	};
}
