#pragma once
// Host half of the signal mechanism: connections, receivers and blockers.
// The signal template itself lives in frame/sdk/SignalImpl.h.
#include <memory>
#include <mutex>
#include <vector>

namespace Kestrion
{
	class SignalReceiver;

	/// Abstract base of every signal; the template in frame/sdk implements it.
	class SignalBase
	{
	public:
		virtual ~SignalBase() = default;
		/// Ends one connection of this signal; false for null, foreign or already ended connections.
		virtual bool disconnect(class SignalConnection* connection) const = 0;
		/// Blocks or unblocks the whole signal; returns the previous state.
		virtual bool setBlocked(bool blocked) = 0;
	};

	/// One connection between a signal and a slot; shared by the signal's entry, the receiver and
	/// the handle that connect() returned.
	class SignalConnection
	{
	public:
		/// Only signals create connections; the cookie keeps everybody else out.
		class Cookie
		{
			Cookie() = default;
			template <bool, class...>
			friend class SignalImpl;
			friend class SignalConnectionTestAccess;
		};

		SignalConnection(Cookie, const SignalBase* signal, const SignalReceiver* receiver)
			: signal(signal)
			, receiver(receiver)
		{
		}

		/// Ends this connection through its signal. An ended connection never reaches its signal,
		/// which may have been destroyed since.
		bool disconnect() { return signal && connected ? signal->disconnect(this) : false; }
		bool isConnected() const { return connected; }

		const SignalBase* signal = nullptr;
		const SignalReceiver* receiver = nullptr;
		bool connected = true;
		bool blocked = false;
	};

	/// Base of every object whose member functions are connected as slots. Destroying a receiver
	/// ends all its connections, so that no slot of a dead object ever runs. Copies start without
	/// connections: a connection belongs to one object.
	class SignalReceiver
	{
	public:
		SignalReceiver() = default;
		SignalReceiver(const SignalReceiver&) {}
		SignalReceiver& operator=(const SignalReceiver&) { return *this; }
		virtual ~SignalReceiver();

		void addConnection(std::shared_ptr<SignalConnection> connection) const;
		void removeConnection(SignalConnection* connection) const;
		/// Ends every connection this receiver holds.
		void disconnectAllSignals() const;
		/// Connections of this receiver to one signal (used by SignalBlocker).
		std::vector<std::shared_ptr<SignalConnection>> connectionsTo(const SignalBase& signal) const;

	private:
		mutable std::mutex m_mutex;
		mutable std::vector<std::shared_ptr<SignalConnection>> m_connections;
	};

	/// Blocks a whole signal, or one receiver's connections to it, for the blocker's lifetime.
	class SignalBlocker
	{
	public:
		explicit SignalBlocker(SignalBase& signal);
		SignalBlocker(const SignalBase& signal, const SignalReceiver& receiver);
		~SignalBlocker();
		SignalBlocker(const SignalBlocker&) = delete;
		SignalBlocker& operator=(const SignalBlocker&) = delete;

	private:
		SignalBase* m_signal = nullptr;
		bool m_previous = false;
		std::vector<std::shared_ptr<SignalConnection>> m_blockedConnections;
	};
}
