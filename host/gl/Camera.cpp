#include "host/gl/Camera.h"

#include <Eigen/LU>

#include <cmath>

namespace Kestrion
{
	Eigen::Matrix4d GL::createPerspective(double fovy, double aspect, double zNear, double zFar)
	{
		const double f = 1.0 / std::tan(0.5 * fovy);
		Eigen::Matrix4d P = Eigen::Matrix4d::Zero();
		P(0, 0) = f / aspect;
		P(1, 1) = f;
		P(2, 2) = (zFar + zNear) / (zNear - zFar);
		P(2, 3) = 2.0 * zFar * zNear / (zNear - zFar);
		P(3, 2) = -1.0;
		return P;
	}

	Camera Camera::fromGlViewMatrix(const Eigen::Matrix4d& modelView)
	{
		// The eye sits at the eye-space origin and looks down its -z axis.
		const Eigen::Matrix4d eyeToWorld = modelView.inverse();
		Camera camera;
		camera.position = eyeToWorld.block<3, 1>(0, 3);
		camera.lookVector = -eyeToWorld.block<3, 1>(0, 2);
		camera.upVector = eyeToWorld.block<3, 1>(0, 1);
		return camera;
	}
}
