#pragma once
// The perspective projection and the camera of an OpenGL model-view matrix, for views that set up
// their own projection instead of taking the display's.
#include <Eigen/Core>

namespace Kestrion
{
	namespace GL
	{
		/// The OpenGL perspective projection (as gluPerspective): vertical field of view in radians,
		/// width over height, and the distances of the near and far planes (both positive).
		Eigen::Matrix4d createPerspective(double fovy, double aspect, double zNear, double zFar);
	}

	/// Where a camera stands and where it looks, in world coordinates.
	struct Camera
	{
		Eigen::Vector3d position = Eigen::Vector3d::Zero();
		/// Along the camera's viewing axis (the eye's -z), of unit length for a rigid matrix.
		Eigen::Vector3d lookVector = -Eigen::Vector3d::UnitZ();
		Eigen::Vector3d upVector = Eigen::Vector3d::UnitY();

		/// The camera of a model-view matrix (world to eye, OpenGL convention).
		static Camera fromGlViewMatrix(const Eigen::Matrix4d& modelView);
	};
}
