/*
 * Implements the receiver's side of signal connections and the temporary blocking of signals. A
 * receiver shares ownership of its connections under a mutex and disconnects them when destroyed.
 * A SignalBlocker blocks when built and undoes its own change when destroyed.
 */
#include "host/core/SignalConnection.h"

#include <algorithm>

namespace Kestrion
{
	SignalReceiver::~SignalReceiver() { disconnectAllSignals(); }

	void SignalReceiver::addConnection(std::shared_ptr<SignalConnection> connection) const
	{
		if (!connection)
			return;
		std::lock_guard lock(m_mutex);
		m_connections.push_back(std::move(connection));
	}

	void SignalReceiver::removeConnection(SignalConnection* connection) const
	{
		std::lock_guard lock(m_mutex);
		auto it = std::find_if(m_connections.begin(), m_connections.end(), [&](const auto& c) { return c.get() == connection; });
		if (it != m_connections.end())
			m_connections.erase(it);
	}

	void SignalReceiver::disconnectAllSignals() const
	{
		// The signal calls removeConnection() back, so work on a copy taken outside the lock.
		std::vector<std::shared_ptr<SignalConnection>> connections;
		{
			std::lock_guard lock(m_mutex);
			connections = m_connections;
		}
		// The copied shared pointers keep each connection alive while removeConnection() erases
		// the receiver's own entry.
		for (auto& c : connections)
			c->disconnect();
		std::lock_guard lock(m_mutex);
		m_connections.clear();
	}

	std::vector<std::shared_ptr<SignalConnection>> SignalReceiver::connectionsTo(const SignalBase& signal) const
	{
		std::lock_guard lock(m_mutex);
		std::vector<std::shared_ptr<SignalConnection>> result;
		for (auto& c : m_connections)
			if (c->signal == &signal)
				result.push_back(c);
		return result;
	}

	// Keeping the previous state lets blockers nest: the inner one restores true, and the outer
	// one unblocks. The signal must outlive the blocker.
	SignalBlocker::SignalBlocker(SignalBase& signal)
		: m_signal(&signal)
		, m_previous(signal.setBlocked(true))
	{
	}

	SignalBlocker::SignalBlocker(const SignalBase& signal, const SignalReceiver& receiver)
	{
		// Connections already blocked are not recorded, so the destructor leaves another blocker's
		// hold in place.
		for (auto& c : receiver.connectionsTo(signal))
			if (!c->blocked)
			{
				c->blocked = true;
				m_blockedConnections.push_back(c);
			}
	}

	SignalBlocker::~SignalBlocker()
	{
		if (m_signal)
			m_signal->setBlocked(m_previous);
		for (auto& c : m_blockedConnections)
			c->blocked = false;
	}
}
