#pragma once
// Receiver of uniform values set by expression nodes. The GL program class implements it; tests
// record the calls. Doubles are passed as doubles: the receiver converts them for `uniform float`
// and `vecN` declarations, which is how every constant is declared.
#include <Eigen/Core>

#include <string>
#include <vector>

namespace Kestrion::ImageMath
{
	class UniformSink
	{
	public:
		virtual ~UniformSink() = default;
		virtual void setArgument(const std::string& name, int value) = 0;
		virtual void setArgument(const std::string& name, bool value) = 0;
		virtual void setArgument(const std::string& name, float value) = 0;
		virtual void setArgument(const std::string& name, double value) = 0;
		virtual void setArgument(const std::string& name, const Eigen::Vector2d& value) = 0;
		virtual void setArgument(const std::string& name, const Eigen::Vector3d& value) = 0;
		virtual void setArgument(const std::string& name, const std::vector<float>& value) = 0;
		virtual void setArgument(const std::string& name, const Eigen::Matrix4d& value) = 0;
	};
}
