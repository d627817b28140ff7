#pragma once
// Abstract bases of the element-wise operations: an operation writes itself as GLSL around the
// texts of its operands. The CPU value functions are non-virtual members of the derived classes.
#include <string>

namespace Kestrion::ImageMath::ImgOps
{
	class UnaryImgOpGl
	{
	public:
		virtual ~UnaryImgOpGl() = default;
		virtual std::string evalString(const std::string& a) const = 0;
	};

	class BinaryImgOpGl
	{
	public:
		virtual ~BinaryImgOpGl() = default;
		virtual std::string evalString(const std::string& a, const std::string& b) const = 0;
	};
}
